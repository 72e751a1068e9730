// The page's Document Store, which the indexer, the send flow and the Document Viewer read. It
// follows the runtime's mode for the demo document (no runtime: no mode) and indexes in slices
// that give the page's thread back between them.
import { createDocumentStore } from './store.js';

// A promise that resolves in a task of its own, so that input and rendering can run before it.
// A message channel is not held back the way nested timers are (at least 4 ms each); without
// one, a timer. Waiters are resolved in the order they came, so indexings that run side by side
// all go on.
export function createTaskYield(win) {
  if (typeof win.MessageChannel !== 'function') return () => new Promise((resolve) => win.setTimeout(resolve, 0));
  const channel = new win.MessageChannel();
  const waiting = [];
  channel.port1.onmessage = () => waiting.shift()();
  return () =>
    new Promise((resolve) => {
      waiting.push(resolve);
      channel.port2.postMessage(null);
    });
}

export function createRetrievalFeature(ctx, { runtime = null } = {}) {
  const win = ctx.window;
  return createDocumentStore({
    getMode: () => (runtime ? runtime.adapter.getMode() : 'unknown'),
    now: () => win.performance.now(),
    yieldToPage: createTaskYield(win),
    log: ctx.log,
  });
}
