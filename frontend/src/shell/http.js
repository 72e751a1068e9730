// Page module of the shell: HTTP requests made by the shell for the page, limited to loopback
// URLs. `fetch(url, init)` gives a standard Response over a ReadableStream body; aborting the
// init's signal cancels the transfer, before the response head (the call rejects with the
// signal's reason) or while the body is read (the stream errors with it).
//
// The wire: plugin:http|fetch {clientConfig} -> rid; fetch_send {rid} -> head; fetch_read_body
// {rid} -> {done:false, chunk:<Base64>} | {done:true}; fetch_cancel / fetch_cancel_body {rid}.
import { invoke } from './core.js';

const NULL_BODY_STATUS = new Set([101, 103, 204, 205, 304]);

function fromBase64(base64) {
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function quietly(promise) {
  return promise.catch(() => {});
}

function bodyStream(rid, signal) {
  let settled = false;
  let onAbort = null;
  const settle = () => {
    settled = true;
    if (signal && onAbort) signal.removeEventListener('abort', onAbort);
  };
  return new ReadableStream({
    start(controller) {
      if (!signal) return;
      onAbort = () => {
        if (settled) return;
        settle();
        controller.error(signal.reason);
        quietly(invoke('plugin:http|fetch_cancel_body', { rid }));
      };
      signal.addEventListener('abort', onAbort, { once: true });
    },
    async pull(controller) {
      let piece;
      try {
        piece = await invoke('plugin:http|fetch_read_body', { rid });
      } catch (error) {
        if (settled) return;
        settle();
        throw error;
      }
      if (settled) return;
      if (piece.done) {
        settle();
        controller.close();
      } else {
        controller.enqueue(fromBase64(piece.chunk));
      }
    },
    cancel() {
      if (settled) return undefined;
      settle();
      return quietly(invoke('plugin:http|fetch_cancel_body', { rid }));
    },
  });
}

// `Response` accepts only the statuses 200 to 599; another final status keeps a Response for
// the rest of the interface and shows its own status.
function makeResponse(body, head) {
  const inRange = head.status >= 200 && head.status <= 599;
  const init = { status: inRange ? head.status : 200, statusText: head.statusText, headers: head.headers };
  const response = new Response(body, init);
  Object.defineProperty(response, 'url', { value: head.url });
  if (!inRange) {
    Object.defineProperty(response, 'status', { value: head.status });
    Object.defineProperty(response, 'ok', { value: false });
  }
  return response;
}

export async function fetch(url, init = {}) {
  const signal = init.signal;
  if (signal && signal.aborted) throw signal.reason;
  const headers = [...new Headers(init.headers || {}).entries()];
  const rid = await invoke('plugin:http|fetch', {
    clientConfig: { method: init.method || 'GET', url: String(url), headers, data: init.body ?? null },
  });
  if (signal && signal.aborted) {
    quietly(invoke('plugin:http|fetch_cancel', { rid }));
    throw signal.reason;
  }
  const onAbort = () => quietly(invoke('plugin:http|fetch_cancel', { rid }));
  if (signal) signal.addEventListener('abort', onAbort, { once: true });
  let head;
  try {
    head = await invoke('plugin:http|fetch_send', { rid });
  } catch (error) {
    if (signal && signal.aborted) throw signal.reason;
    throw error;
  } finally {
    if (signal) signal.removeEventListener('abort', onAbort);
  }
  if (signal && signal.aborted) {
    quietly(invoke('plugin:http|fetch_cancel_body', { rid }));
    throw signal.reason;
  }
  const nullBody = NULL_BODY_STATUS.has(head.status);
  if (nullBody) quietly(invoke('plugin:http|fetch_cancel_body', { rid }));
  return makeResponse(nullBody ? null : bodyStream(rid, signal), head);
}
