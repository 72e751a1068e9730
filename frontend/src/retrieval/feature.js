// The page's Document Store, which the indexer, the send flow and the Document Viewer read. It
// follows the runtime's mode for the demo document (no runtime: no mode) and indexes in slices
// that give the page's thread back between them.
import { createDocumentStore } from './store.js';
import { createTaskYield } from '../tasks.js';

export function createRetrievalFeature(ctx, { runtime = null } = {}) {
  const win = ctx.window;
  return createDocumentStore({
    getMode: () => (runtime ? runtime.adapter.getMode() : 'unknown'),
    now: () => win.performance.now(),
    yieldToPage: createTaskYield(win),
    log: ctx.log,
  });
}
