// Test collaborators for the runtime client: a fake clock with the timers interface, a fake
// `runtimeFetch` that answers per path with real Response and ReadableStream objects and honours
// the abort signal the way the shell's HTTP module does, and builders for bodies.

export function flush() {
  return new Promise((resolve) => setImmediate(resolve));
}

export async function settle(rounds = 5) {
  for (let i = 0; i < rounds; i += 1) await flush();
}

// Settles the promise jobs until `ready()` holds (for doubles that use no real timers); fails
// naming what never happened.
export async function settleUntil(ready, what, rounds = 400) {
  for (let i = 0; i < rounds; i += 1) {
    if (ready()) return;
    await settle(1);
  }
  throw new Error(`never happened: ${what}`);
}

// Timers that run only when the test advances the clock.
export class FakeClock {
  constructor() {
    this.now = 0;
    this.nextId = 1;
    this.pending = new Map();
    this.setTimeout = (callback, ms) => {
      const id = this.nextId++;
      this.pending.set(id, { at: this.now + Math.max(0, ms), callback });
      return id;
    };
    this.clearTimeout = (id) => {
      this.pending.delete(id);
    };
  }

  get timerCount() {
    return this.pending.size;
  }

  // Moves the clock forward, running each due timer in order with the promises settled between.
  async advance(ms) {
    const target = this.now + ms;
    await settle();
    for (;;) {
      let nextId = null;
      let next = null;
      for (const [id, timer] of this.pending) {
        if (timer.at <= target && (!next || timer.at < next.at)) {
          nextId = id;
          next = timer;
        }
      }
      if (!next) break;
      this.pending.delete(nextId);
      this.now = next.at;
      next.callback();
      await settle();
    }
    this.now = target;
    await settle();
  }
}

export const encoder = new TextEncoder();

function toBytes(piece) {
  return typeof piece === 'string' ? encoder.encode(piece) : piece;
}

// A body giving one chunk per read; an abort of the signal errors it with the signal's reason.
export function chunkedBody(chunks, signal) {
  const queue = chunks.map(toBytes);
  const body = { cancelled: false };
  body.stream = new ReadableStream({
    start(controller) {
      if (signal) signal.addEventListener('abort', () => controller.error(signal.reason), { once: true });
    },
    pull(controller) {
      if (queue.length === 0) controller.close();
      else controller.enqueue(queue.shift());
    },
    cancel() {
      body.cancelled = true;
    },
  });
  return body;
}

// A body the test feeds by hand: push(text), end().
export function liveBody(signal) {
  const body = { cancelled: false };
  body.stream = new ReadableStream({
    start(controller) {
      body.push = (piece) => controller.enqueue(toBytes(piece));
      body.end = () => controller.close();
      if (signal) signal.addEventListener('abort', () => controller.error(signal.reason), { once: true });
    },
    cancel() {
      body.cancelled = true;
    },
  });
  return body;
}

export function jsonResponse(value, status = 200) {
  return new Response(JSON.stringify(value), { status, headers: { 'Content-Type': 'application/json' } });
}

export function sseResponse(body, status = 200) {
  return new Response(body.stream, { status, headers: { 'Content-Type': 'text/event-stream' } });
}

export const MODEL_ID = 'velt-knowledge-00000000-0000-4000-8000-000000000000';

export function modelList(id = MODEL_ID, meta = { size: 563968, n_params: 140992, n_ctx_train: 4096 }) {
  return { object: 'list', data: [{ id, object: 'model', owned_by: 'llamacpp', meta }] };
}

// A chunk of the chat stream with one content delta, as the server frames it.
export function contentEvent(text) {
  return `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: text }, finish_reason: null }] })}\n\n`;
}

export const ROLE_EVENT = `data: ${JSON.stringify({ choices: [{ index: 0, delta: { role: 'assistant', content: null } }] })}\n\n`;

// `routes` maps a path to (call) => Response | Promise<Response>; a missing route refuses the
// connection. The head waits for the route and rejects with the signal's reason on abort, as the
// shell's module does. Each call is recorded with its URL, method, headers, body and signal.
export function fakeFetch(routes) {
  const calls = [];
  async function runtimeFetch(url, init = {}) {
    const { signal } = init;
    const call = {
      url,
      path: new URL(url).pathname,
      method: init.method,
      headers: init.headers,
      body: init.body,
      signal,
    };
    calls.push(call);
    if (signal && signal.aborted) throw signal.reason;
    const route = routes[call.path];
    if (!route) throw new TypeError('error sending request: Connection refused (os error 111)');
    const answer = Promise.resolve().then(() => route(call));
    if (!signal) return answer;
    return new Promise((resolve, reject) => {
      const onAbort = () => reject(signal.reason);
      signal.addEventListener('abort', onAbort, { once: true });
      answer.then(resolve, reject).finally(() => signal.removeEventListener('abort', onAbort));
    });
  }
  return { runtimeFetch, calls };
}

export function never() {
  return new Promise(() => {});
}

export async function collect(iterable) {
  const pieces = [];
  for await (const piece of iterable) pieces.push(piece);
  return pieces;
}

export async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  throw new Error('expected a rejection');
}
