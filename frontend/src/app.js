// Composition root of the page: builds the platform collaborators, the page context and the later
// pieces, then boots. Logic lives in the modules; this file only wires.
import { boot, createPageContext } from './boot.js';
import { createNativeBridge } from './bridge/native-bridge.js';
import { createLaterParts, fillParts } from './parts.js';
import { createDownload } from './ui/download.js';

// The later pieces plug in here. Each returns functions for slots of parts.js, built from the page
// context (ctx.state, ctx.stores, ctx.bridge, ctx.toast, ctx.confirm, ctx.el, ctx.drawers,
// ctx.dialogs, ctx.now, ctx.random, ctx.log) and calling one another through ctx.parts at call
// time. Until a piece is listed here its slots stay named missing pieces, for example:
//   runtime client .......... probeRuntime
//   directives .............. toggleStrict, toggleSource
//   chat request lifecycle .. isRequestActive, updateRequestIndicators, sendMessage, stopRequest
//   conversation view ....... newConversation, renderHistoryList, renderConversation, ...
//   knowledge sources ....... renderKnowledgeLists, refreshSource, openKnowledgeDialog, ...
//   model manager ........... chooseStartModel, renderModelLabel, renderModelList, ...
//   diagnostics ............. refreshDiagnostics, copyDiagnostics
//   composer ................ closeAutocomplete, refreshRegistryViews, onComposerInput, ...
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
  ctx.parts = createLaterParts({}, console);
  fillParts(ctx.parts, laterPieces(ctx));
  await boot(ctx, ctx.parts);
  return ctx;
}

function run() {
  startPage().catch((error) => console.error('Errore avvio pagina:', error));
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run, { once: true });
else run();
