// Page module of the shell: HTTP requests made by the shell for the page, limited to loopback
// URLs. `fetch(url, init)` gives a standard Response over a ReadableStream body; aborting the
// init's signal cancels the transfer.
import { invoke } from './core.js';

const NULL_BODY_STATUS = new Set([101, 103, 204, 205, 304]);

function toBase64Bytes(base64) {
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export async function fetch(url, init = {}) {
  const signal = init.signal;
  if (signal && signal.aborted) throw signal.reason;
  const headers = [...new Headers(init.headers || {}).entries()];
  const rid = await invoke('plugin:http|fetch', {
    clientConfig: { method: init.method || 'GET', url: String(url), headers, data: init.body ?? null },
  });
  const onAbort = () => invoke('plugin:http|fetch_cancel', { rid }).catch(() => {});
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
    invoke('plugin:http|fetch_cancel_body', { rid }).catch(() => {});
    throw signal.reason;
  }
  let body = null;
  if (!NULL_BODY_STATUS.has(head.status)) {
    body = new ReadableStream({
      start(controller) {
        if (!signal) return;
        signal.addEventListener(
          'abort',
          () => {
            controller.error(signal.reason);
            invoke('plugin:http|fetch_cancel_body', { rid }).catch(() => {});
          },
          { once: true },
        );
      },
      async pull(controller) {
        const piece = await invoke('plugin:http|fetch_read_body', { rid });
        if (piece.done) controller.close();
        else controller.enqueue(toBase64Bytes(piece.chunk));
      },
      cancel() {
        return invoke('plugin:http|fetch_cancel_body', { rid }).catch(() => {});
      },
    });
  }
  return new Response(body, { status: head.status, statusText: head.statusText, headers: head.headers });
}
