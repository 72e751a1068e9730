// Composition root of the page: builds the platform collaborators, the page context and the later
// pieces, then boots. Logic lives in the modules; this file only wires.
import { boot, createPageContext } from './boot.js';
import { createNativeBridge } from './bridge/native-bridge.js';
import { createLaterParts } from './parts.js';
import { createDownload } from './ui/download.js';

// The later pieces plug in here: each entry fills one slot of parts.js (for example
// `probeRuntime` from the runtime client). Until a piece lands its slot stays a named missing
// piece.
function laterPieces(/* ctx */) {
  return {};
}

export async function startPage(win = window) {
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
  const parts = createLaterParts(laterPieces(ctx), console);
  await boot(ctx, parts);
  return ctx;
}

function run() {
  startPage().catch((error) => console.error('Errore avvio pagina:', error));
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run, { once: true });
else run();
