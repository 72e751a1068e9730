// Starts the page in a window: the platform collaborators, the page context, the features'
// set-up and the boot. `features` lists set-up functions `(ctx) => slots` (see app.js).
import { boot, createPageContext, setUpFeatures } from './boot.js';
import { createNativeBridge } from './bridge/native-bridge.js';
import { createDownload } from './ui/download.js';

export async function startPage(win, features = []) {
  const ctx = createPageContext({
    window: win,
    document: win.document,
    storage: win.localStorage,
    bridge: createNativeBridge({ globalObject: win, log: console }),
    confirm: (question) => win.confirm(question),
    download: createDownload(win.document, win.URL),
    now: () => Date.now(),
    random: () => Math.random(),
    log: console,
  });
  setUpFeatures(ctx, features);
  await boot(ctx, ctx.parts);
  return ctx;
}

// Runs `start` once the document has been parsed.
export function whenParsed(doc, start) {
  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
}
