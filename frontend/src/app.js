// Composition root of the page: names the later pieces and starts the page. Logic lives in the
// modules; this file only wires.
import { startPage, whenParsed } from './page.js';
import { createRuntime } from './runtime/index.js';
import { toggleSourceMode, toggleStrictMode } from './context/toggles.js';

// The later pieces plug in here. Each returns functions for slots of parts.js, built from the page
// context (ctx.state, ctx.stores, ctx.bridge, ctx.toast, ctx.confirm, ctx.el, ctx.drawers,
// ctx.dialogs, ctx.theme, ctx.now, ctx.random, ctx.log) and calling one another through ctx.parts
// at call time. Until a piece is listed here its slots stay named missing pieces:
//   chat request lifecycle .. isRequestActive, updateRequestIndicators, sendMessage, stopRequest
//   conversation view ....... newConversation, renderHistoryList, renderConversation, ...
//   knowledge sources ....... renderKnowledgeLists, refreshSource, openKnowledgeDialog, ...
//   model manager ........... chooseStartModel, renderModelLabel, renderModelList, ...
//   diagnostics ............. refreshDiagnostics, copyDiagnostics
//   composer ................ closeAutocomplete, refreshRegistryViews, onComposerInput, ...
function runtimePieces(ctx) {
  const runtime = createRuntime({
    state: ctx.state,
    hooks: {
      refreshModelViews: () => {
        ctx.parts.renderModelLabel();
        ctx.parts.renderModelList();
      },
      updateRequestIndicators: () => ctx.parts.updateRequestIndicators(),
    },
  });
  ctx.runtime = runtime;
  return { probeRuntime: () => runtime.probeRuntime() };
}

function directivePieces(ctx) {
  return {
    toggleStrict: () => toggleStrictMode(ctx.state, { button: ctx.el.strictBtn, toast: ctx.toast }),
    toggleSource: () => toggleSourceMode(ctx.state, { button: ctx.el.sourceBtn, toast: ctx.toast }),
  };
}

function laterPieces(ctx) {
  return { ...runtimePieces(ctx), ...directivePieces(ctx) };
}

whenParsed(document, () => {
  startPage(window, laterPieces).catch((error) => console.error('Errore avvio pagina:', error));
});
