// Starts the page in a window: the platform collaborators, the page context (its state starting
// with `startModel`), the features and the boot. `createFeatures(ctx)` gives the features as
// `[name, feature]` in their binding order (see app.js); should building them throw, the failure
// is logged and the page boots without them.
import { boot, createPageContext } from './boot.js';
import { createNativeBridge } from './bridge/native-bridge.js';
import { createDownload } from './ui/download.js';

export async function startPage(win, createFeatures, startModel) {
  // User-timing marks ("boot: <step>") for a profiler or the start-up benchmark: the page's start,
  // the context and the features built, each stage of the boot, and "booted" once the handlers
  // are bound.
  const mark = (name) => win.performance?.mark?.(`boot: ${name}`);
  mark('page start');
  const ctx = createPageContext({
    startModel,
    window: win,
    document: win.document,
    storage: win.localStorage,
    indexedDB: win.indexedDB,
    bridge: createNativeBridge({ globalObject: win, log: console }),
    confirm: (question) => win.confirm(question),
    download: createDownload(win.document, win.URL),
    now: () => Date.now(),
    random: () => Math.random(),
    log: console,
  });
  mark('context');
  let features = [];
  try {
    features = createFeatures(ctx);
  } catch (error) {
    ctx.log.error('Errore avvio pagina:', 'features', error);
  }
  mark('features');
  await boot(ctx, features, (n, what) => mark(what));
  mark('booted');
  return ctx;
}

// Runs `start` once the document has been parsed.
export function whenParsed(doc, start) {
  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
}
