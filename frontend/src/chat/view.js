// The chat feature's view: the request lifecycle, the send flow and the request indicators, and
// its handlers: the send button (it stops a running request, but not by the second click of the
// double click that sent it; else it sends) and the guard that keeps answers from navigating the
// window. The page side of a turn is the composer's text and the conversation view's rows; after a
// turn's answer is saved, `conversations` is announced and the conversation view re-renders on it.
//
// The indicators follow the state's `request`, `runtime` and `runtimeActivationInProgress`; the
// lifecycle announces `request` at every change of the request record.
import { DOUBLE_CLICK_MS } from '../constants.js';
import { buildRequestContext } from '../context/builder.js';
import { createRetrievalAdapter } from '../retrieval/adapter.js';
import { createResponseRouter } from '../retrieval/router.js';
import { applyRequestIndicators } from './indicators.js';
import { isRequestActive } from '../state.js';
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

// The page side of a turn: the composer (`text`, `clear`, `closeAutocomplete`, `focus`) and the
// conversation view (`newConversation`, `renderMessage`, `showAnswer`, `whenAnswersRender`). The
// live answer streams into the text container `renderMessage` returns.
export function createTurnView(ctx, { composer, conversation }) {
  const { el, state } = ctx;
  const win = ctx.window;

  return {
    readComposer: () => composer.text(),
    newConversation: () => conversation.newConversation(),
    clearEmptyState: () => {
      const empty = el.conversation.querySelector('#emptyState');
      if (empty) empty.remove();
    },
    renderMessage: (message, animate) => conversation.renderMessage(message, animate) ?? null,
    showAnswer: (container, text) => conversation.showAnswer(container, text),
    whenAnswersRender: () => conversation.whenAnswersRender(),
    clearComposer: () => composer.clear(),
    closeAutocomplete: () => composer.closeAutocomplete(),
    scrollToEnd: () =>
      win.requestAnimationFrame(() => {
        el.chatScroll.scrollTop = el.chatScroll.scrollHeight;
      }),
    focusComposer: () => composer.focus(),
    refreshIndicators: () => state.announce('runtime'),
  };
}

// The turn's collaborators: the runtime, the Document Store, the diagnostics and the page side.
function turnCollaborators(ctx, { runtime, documentStore, diagnostics, composer, conversation }) {
  const { state } = ctx;
  const getMode = () => runtime.adapter.getMode();
  let retrieval = null;
  const retrievalAdapter = () => (retrieval ??= createRetrievalAdapter({ store: documentStore, state, getMode }));
  const router = createResponseRouter({ getMode });
  return {
    state,
    conversationStore: ctx.stores.conversations,
    buildContext: (active, text) =>
      buildRequestContext(state, active, text, {
        showContextMeta: (meta) => conversation.showContextInfo(meta.policy === 'strict', meta.historyCount),
      }),
    retrieval: { search: (context, options) => retrievalAdapter().search(context, options) },
    router,
    runtime: {
      getMode,
      stream: (context, evidence, options) => runtime.adapter.stream(context, evidence, options),
      probeRuntime: (options) => runtime.probeRuntime(options),
      markRuntimeFailure: (error) => runtime.markRuntimeFailure(error),
    },
    diagnostics: {
      recordRuntimeError: (error) => diagnostics.recordRuntimeError(error),
      recordGeneration: (metrics) => diagnostics.recordGeneration(metrics),
    },
    view: createTurnView(ctx, { composer, conversation }),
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

// `collaborators`: runtime (the runtime client), documentStore, diagnostics (`recordRuntimeError`,
// `recordGeneration`), composer and conversation (the page side of a turn, above).
export function createChatView(ctx, collaborators) {
  const { state, el } = ctx;
  const lifecycle = createRequestLifecycle({ state, now: ctx.now, random: ctx.random, changed: () => state.announce('request') });
  const updateRequestIndicators = () => applyRequestIndicators(el, state);
  state.subscribe(['request', 'runtime', 'runtimeActivationInProgress'], updateRequestIndicators);
  const turn = createChatTurn({ ...turnCollaborators(ctx, collaborators), lifecycle });

  // A pointer's click that sends starts a sequence: a second click of it on the button, Stop by
  // then (the second half of a double click, or any click within a double click's time), stops
  // nothing. A later click, and Enter or Space (a click of no pointer, detail 0), stop at once.
  let sentAt = null;
  function onSendClick(event) {
    if (!isRequestActive(state)) {
      sentAt = event.detail > 0 ? event.timeStamp : null;
      turn.sendMessage();
      return;
    }
    const sameSequence = event.detail > 1 || (event.detail > 0 && sentAt !== null && event.timeStamp - sentAt < DOUBLE_CLICK_MS);
    if (!sameSequence) lifecycle.stopRequest();
  }

  function bind() {
    el.send.addEventListener('click', onSendClick);
    guardConversation(el.conversation);
  }

  return {
    updateRequestIndicators,
    sendMessage: turn.sendMessage,
    bind,
  };
}
