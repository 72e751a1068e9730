// LlamaServerClient: the health check, the model lookup with its one-entry cache and the streamed
// chat completion against the local inference server.
//
// Calling sequence: `health` and `getModelInfo` resolve or reject once; `stream` returns an async
// iterable of non-empty text fragments that ends at the end marker or at the end of the body, and
// rejects with a RuntimeError or the caller's abort error. Every end of a stream cancels the body
// reader and removes the abort link, so no request stays open.
import { withEvidenceMessage } from '../context/builder.js';
import { requestUrl } from './config.js';
import { RUNTIME_MESSAGES, RuntimeError, ensureResponseOk } from './errors.js';
import { parseStreamEvent, splitEventBlocks } from './sse.js';
import { fetchWithTimeout, linkAbortSignal, requestHead, systemTimers } from './transport.js';

function finite(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

// The last non-empty segment of the id split at "/" and "\", else the id itself.
export function modelNameFromId(id) {
  const segments = String(id)
    .split(/[/\\]/)
    .filter((s) => s !== '');
  return segments.length > 0 ? segments[segments.length - 1] : id;
}

export function buildModelInfo(entry) {
  const meta = entry.meta && typeof entry.meta === 'object' ? entry.meta : null;
  return {
    id: entry.id,
    name: modelNameFromId(entry.id),
    ownedBy: typeof entry.owned_by === 'string' && entry.owned_by !== '' ? entry.owned_by : null,
    sizeBytes: finite(meta?.size),
    parameterCount: finite(meta?.n_params),
    trainingContext: finite(meta?.n_ctx_train),
    rawMeta: meta,
  };
}

// A body that is not read is cancelled, so the shell frees the transfer at once.
function discardBody(response) {
  try {
    const pending = response.body && !response.bodyUsed ? response.body.cancel() : null;
    if (pending && typeof pending.catch === 'function') pending.catch(() => {});
  } catch {
    // Nothing more to free.
  }
}

export function createLlamaServerClient({ config, runtimeFetch, timers = systemTimers }) {
  const llama = config.llama;
  const limits = llama.timeouts;
  let cachedModel = null;

  function get(path, limitMs, signal) {
    const url = requestUrl(llama.baseUrl, path);
    return fetchWithTimeout({ runtimeFetch, timers, url, init: { method: 'GET' }, limitMs, signal });
  }

  async function health({ signal } = {}) {
    try {
      const response = await get(llama.healthEndpoint, limits.healthMs, signal);
      try {
        if (response.status === 503) return { status: 'loading', httpStatus: 503 };
        await ensureResponseOk(response);
        return { status: 'ready', httpStatus: response.status };
      } finally {
        discardBody(response);
      }
    } catch (error) {
      signal?.throwIfAborted();
      return { status: 'offline', error };
    }
  }

  async function getModelInfo({ signal } = {}) {
    const response = await get(llama.modelsEndpoint, limits.connectMs, signal);
    await ensureResponseOk(response);
    let list;
    try {
      list = await response.json();
    } catch (error) {
      signal?.throwIfAborted();
      throw new RuntimeError('RUNTIME_BAD_RESPONSE', RUNTIME_MESSAGES.badModels, { cause: error });
    }
    const entry = list && Array.isArray(list.data) ? list.data[0] : undefined;
    if (!entry || typeof entry !== 'object' || !entry.id) {
      throw new RuntimeError('MODEL_UNAVAILABLE', RUNTIME_MESSAGES.noModel);
    }
    cachedModel = buildModelInfo(entry);
    return cachedModel;
  }

  async function resolveModelId(signal) {
    if (cachedModel) return cachedModel.id;
    return (await getModelInfo({ signal })).id;
  }

  function requestBody(model, context, evidence) {
    const messages = withEvidenceMessage(context, evidence).map((m) => ({ role: m.role, content: m.content }));
    return JSON.stringify({
      model,
      messages,
      temperature: llama.temperature,
      top_p: llama.topP,
      max_tokens: llama.maxTokens,
      stream: true,
      stream_options: { include_usage: true },
    });
  }

  // One body read against the limit of the stream's stage; the timer is cleared after every read,
  // so each read gets the full limit afresh.
  async function readWithTimeout(reader, seenText, controller) {
    let timer;
    const limit = new Promise((_, reject) => {
      timer = timers.setTimeout(
        () => {
          // Settle the limit before the abort: aborting errors the pending read at once, and the
          // race must end with the time-out, not with that read.
          const message = seenText ? RUNTIME_MESSAGES.idleTimeout : RUNTIME_MESSAGES.firstTokenTimeout;
          reject(new RuntimeError('RUNTIME_TIMEOUT', message));
          controller.abort();
        },
        seenText ? limits.streamIdleMs : limits.firstTokenMs,
      );
    });
    try {
      return await Promise.race([reader.read(), limit]);
    } finally {
      timers.clearTimeout(timer);
    }
  }

  async function* stream(context, evidence, options = {}) {
    const { signal, onMetrics } = options;
    signal?.throwIfAborted();
    const model = await resolveModelId(signal);
    const { controller, cleanup } = linkAbortSignal(signal);
    let reader = null;
    try {
      const response = await requestHead({
        runtimeFetch,
        timers,
        url: requestUrl(llama.baseUrl, llama.chatEndpoint),
        init: {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', Accept: 'text/event-stream' },
          body: requestBody(model, context, evidence),
        },
        limitMs: limits.connectMs,
        callerSignal: signal,
        controller,
      });
      await ensureResponseOk(response);
      if (!response.body) throw new RuntimeError('RUNTIME_BAD_RESPONSE', RUNTIME_MESSAGES.noStream);
      reader = response.body.getReader();
      yield* readEvents(reader, controller, signal, onMetrics);
    } finally {
      if (reader) {
        try {
          reader.cancel().catch(() => {});
        } catch {
          // The reader is already released.
        }
      }
      cleanup();
    }
  }

  async function* readEvents(reader, controller, signal, onMetrics) {
    const decoder = new TextDecoder('utf-8');
    let buffer = '';
    let seenText = false;
    let bodyEnded = false;
    let marker = false;
    while (!bodyEnded && !marker) {
      signal?.throwIfAborted();
      const { done, value } = await readWithTimeout(reader, seenText, controller);
      if (done) {
        buffer += decoder.decode();
        bodyEnded = true;
      } else {
        buffer += decoder.decode(value, { stream: true });
      }
      const { blocks, rest } = splitEventBlocks(buffer);
      buffer = rest;
      for (const block of blocks) {
        const event = parseStreamEvent(block, onMetrics);
        if (event.done) {
          marker = true;
          break;
        }
        if (event.text) {
          seenText = true;
          yield event.text;
        }
      }
    }
    // A body that ended without the end marker may still hold its last event without the closing
    // blank line. After the marker nothing more is read as an event.
    if (!marker && buffer.trim() !== '') {
      const event = parseStreamEvent(buffer, onMetrics);
      if (event.text) yield event.text;
    }
  }

  return {
    health,
    getModelInfo,
    stream,
    resolveModelId,
    clearModelCache() {
      cachedModel = null;
    },
    get cachedModel() {
      return cachedModel;
    },
  };
}
