// The chat feature's view: its set-up (the request lifecycle, the send flow, the answer renderer
// and the request indicators as slots), its handlers (the guard that keeps answers from navigating
// the window) and the page side of a turn (the composer's text, the conversation view's rows,
// scrolling, focus) that the send flow calls.
//
// The indicators follow the state's `request`, `runtime` and `runtimeActivationInProgress`; the
// lifecycle announces `request` at every change of the request record.
import { buildRequestContext } from '../context/builder.js';
import { createRetrievalAdapter } from '../retrieval/adapter.js';
import { createResponseRouter } from '../retrieval/router.js';
import { applyRequestIndicators } from './indicators.js';
import { showAnswer } from './markdown.js';
import { createPageRenderer } from './renderer.js';
import { createRequestLifecycle } from './request.js';
import { createChatTurn } from './turn.js';

// A link or a form in an answer never navigates the window, whatever its address: relative and
// same-origin links included (the shell admits its own origin, so "?runtime=mock" would reload
// the page in another mode). A link cannot be dragged either, since dropping it on the window
// would open it. Listening in the capture phase, nothing inside can stop it first.
export function guardConversation(conversation) {
  const cancelLinks = (event) => {
    const target = event.target;
    if (target && typeof target.closest === 'function' && target.closest('a, area')) event.preventDefault();
  };
  for (const type of ['click', 'auxclick', 'dragstart']) conversation.addEventListener(type, cancelLinks, true);
  conversation.addEventListener('submit', (event) => event.preventDefault(), true);
}

// The page side of a turn: the composer, and the conversation view's slots for the conversation
// and its rows. The live answer streams into the text container `renderMessage` returns.
export function createTurnView(ctx, parts, renderMarkdown) {
  const { el, state } = ctx;
  const win = ctx.window;

  return {
    readComposer: () => el.composer.value,
    newConversation: () => parts.newConversation(),
    clearEmptyState: () => {
      const empty = el.conversation.querySelector('#emptyState');
      if (empty) empty.remove();
    },
    renderMessage: (message, animate) => parts.renderMessage(message, animate) ?? null,
    showAnswer: (container, text) => showAnswer(container, text, renderMarkdown),
    clearComposer: () => {
      el.composer.value = '';
      parts.adjustComposerHeight();
    },
    closeAutocomplete: () => parts.closeAutocomplete(),
    scrollToEnd: () =>
      win.requestAnimationFrame(() => {
        el.chatScroll.scrollTop = el.chatScroll.scrollHeight;
      }),
    renderHistoryList: () => parts.renderHistoryList(),
    renderConversation: () => parts.renderConversation(),
    focusComposer: () => el.composer.focus(),
    refreshIndicators: () => state.announce('runtime'),
  };
}

// The turn's collaborators from the page context, each read when it is called: the runtime, the
// document store and the other features' slots are set up by then.
function turnCollaborators(ctx, renderMarkdown) {
  const { state, parts } = ctx;
  const getMode = () => ctx.runtime.adapter.getMode();
  let retrieval = null;
  const retrievalAdapter = () => (retrieval ??= createRetrievalAdapter({ store: ctx.documentStore, state, getMode }));
  const router = createResponseRouter({ getMode });
  return {
    state,
    conversationStore: ctx.stores.conversations,
    buildContext: (conversation, text) =>
      buildRequestContext(state, conversation, text, {
        showContextMeta: (meta) => parts.showContextInfo(meta.policy === 'strict', meta.historyCount),
      }),
    retrieval: { search: (context, options) => retrievalAdapter().search(context, options) },
    router,
    runtime: {
      getMode,
      stream: (context, evidence, options) => ctx.runtime.adapter.stream(context, evidence, options),
      probeRuntime: (options) => parts.probeRuntime(options),
      markRuntimeFailure: (error) => ctx.runtime.markRuntimeFailure(error),
    },
    diagnostics: {
      recordRuntimeError: (error) => parts.recordRuntimeError(error),
      recordGeneration: (metrics) => parts.recordGeneration(metrics),
    },
    view: createTurnView(ctx, parts, renderMarkdown),
    frames: {
      requestFrame: (fn) => ctx.window.requestAnimationFrame(fn),
      cancelFrame: (id) => ctx.window.cancelAnimationFrame(id),
      now: () => ctx.window.performance.now(),
    },
    toast: ctx.toast,
    now: ctx.now,
    log: ctx.log,
  };
}

export function createChatView(ctx) {
  const { state } = ctx;
  const renderMarkdown = createPageRenderer(ctx.window);
  const lifecycle = createRequestLifecycle({ state, now: ctx.now, random: ctx.random, changed: () => state.announce('request') });
  const updateRequestIndicators = () => applyRequestIndicators(ctx.el, state);
  state.subscribe(['request', 'runtime', 'runtimeActivationInProgress'], updateRequestIndicators);
  const turn = createChatTurn({ ...turnCollaborators(ctx, renderMarkdown), lifecycle });
  return {
    isRequestActive: lifecycle.isRequestActive,
    requestPhaseActive: lifecycle.requestPhaseActive,
    updateRequestIndicators,
    sendMessage: turn.sendMessage,
    stopRequest: lifecycle.stopRequest,
    renderMarkdown,
  };
}

export function bindChat(ctx) {
  guardConversation(ctx.el.conversation);
}
