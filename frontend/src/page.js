// Starts the page in a window: the platform collaborators, the page context, the later pieces and
// the boot. `pieces(ctx)` returns the functions that fill slots of parts.js.
import { boot, createPageContext } from './boot.js';
import { createNativeBridge } from './bridge/native-bridge.js';
import { createLaterParts, fillParts } from './parts.js';
import { createDownload } from './ui/download.js';

export async function startPage(win, pieces = () => ({})) {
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
  ctx.parts = createLaterParts({}, console);
  fillParts(ctx.parts, pieces(ctx));
  await boot(ctx, ctx.parts);
  return ctx;
}

// Runs `start` once the document has been parsed.
export function whenParsed(doc, start) {
  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
}
