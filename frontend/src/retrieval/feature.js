// The page's Document Store on `ctx.documentStore`, where the indexer, the send flow and the
// Document Viewer read it. It follows the runtime's mode for the demo document and indexes in
// slices that give the page's thread back through the window's timers.
import { createDocumentStore } from './store.js';

export function createRetrievalFeature(ctx) {
  const win = ctx.window;
  ctx.documentStore = createDocumentStore({
    getMode: () => (ctx.runtime ? ctx.runtime.adapter.getMode() : 'unknown'),
    now: () => win.performance.now(),
    yieldToPage: () => new Promise((resolve) => win.setTimeout(resolve, 0)),
  });
  return {};
}
