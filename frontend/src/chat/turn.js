// One chat turn, from the composer's text to the saved answer: the user message is saved first,
// then retrieval and the router either give a fixed answer (stored without the model) or the
// model's answer is streamed into the conversation. Every turn ends with an assistant message
// appended and saved: "complete", "cancelled" (a stop, the partial text kept) or "error"; then
// `conversations` is announced.
//
// Collaborators (all passed in):
//   state, lifecycle (request.js), conversationStore.save(list) -> boolean,
//   buildContext(conversation, text) -> RequestContext,
//   retrieval.search(context, options), router.prepare(context, evidence, options),
//   runtime: getMode(), stream(context, evidence, options), probeRuntime(options),
//            markRuntimeFailure(error),
//   diagnostics: recordRuntimeError(error), recordGeneration(metrics),
//   view: readComposer(), newConversation(), clearEmptyState(), renderMessage(message, animate)
//         -> text container, showAnswer(container, text), whenAnswersRender() (resolves once
//         answers can be shown), clearComposer(), closeAutocomplete(),
//         scrollToEnd(), focusComposer(), refreshIndicators(),
//   frames: requestFrame(fn), cancelFrame(id), now() (a fine clock, ms); toast(text), now(), log.
import { RuntimeError } from '../runtime/errors.js';
import { createFrameRenderer } from './frames.js';
import { isAbortError } from './request.js';
import { conversationTitle, touchConversation } from './titles.js';

export const TURN_TEXTS = Object.freeze({
  saveFailed: 'Salvataggio locale non riuscito',
  loading: 'Il modello è ancora in caricamento',
  offline: 'Runtime locale non raggiungibile',
  unexpected: 'Errore imprevisto durante la richiesta',
  stale: 'Request lifecycle non più valido',
  failureNotice: 'Richiesta non completata. Puoi riprovare.',
  consoleLine: 'Errore nel ciclo richiesta:',
});

// The preview of a conversation whose last answer has no text.
const EMPTY_ANSWER_PREVIEW = Object.freeze({
  cancelled: 'Generazione interrotta',
  error: 'Errore durante la generazione',
  complete: 'Risposta completata',
});

function errorText(error) {
  if (error instanceof Error && typeof error.message === 'string' && error.message !== '') return error.message;
  return TURN_TEXTS.unexpected;
}

export function createChatTurn(deps) {
  const { state, lifecycle, conversationStore, runtime, diagnostics, view, frames, toast, now, log } = deps;

  const activeConversation = () => state.conversations.find((c) => c.id === state.activeId) ?? null;
  const isActive = (conversation) => state.activeId === conversation.id;

  // In llama mode a runtime that is not known to be ready is probed once, without a diagnostics
  // entry of its own; still not ready, the turn fails with the probe's error or the status's.
  async function ensureRuntimeReady(signal) {
    if (runtime.getMode() !== 'llama' || state.runtime.status === 'ready') return;
    const probe = await runtime.probeRuntime({ signal, recordDiagnostics: false });
    signal.throwIfAborted();
    if (state.runtime.status === 'ready') return;
    if (probe && probe.error) throw probe.error;
    if (state.runtime.status === 'loading') throw new RuntimeError('RUNTIME_LOADING', TURN_TEXTS.loading);
    throw new RuntimeError('RUNTIME_OFFLINE', TURN_TEXTS.offline);
  }

  // Streams the fragments into the pending answer; while the request's conversation is active a
  // live message shows the answer so far, rendered at most once per animation frame and always
  // with the last fragment once the stream ends, however it ends.
  async function streamIntoMessage(fragments, pending, conversation, handle) {
    view.closeAutocomplete();
    await view.whenAnswersRender();
    let live = null;
    if (isActive(conversation)) {
      const container = view.renderMessage({ ...pending, text: '', status: 'streaming' }, true);
      if (container) {
        live = createFrameRenderer({
          requestFrame: frames.requestFrame,
          cancelFrame: frames.cancelFrame,
          now: frames.now,
          render: (text) => {
            if (!isActive(conversation)) return;
            view.showAnswer(container, text);
            view.scrollToEnd();
          },
        });
      }
    }
    try {
      for await (const fragment of fragments) {
        handle.signal.throwIfAborted();
        if (!lifecycle.isCurrent(handle.requestId)) throw new Error(TURN_TEXTS.stale);
        lifecycle.markFirstToken(handle.requestId);
        pending.text += fragment;
        if (live) live.push(pending.text);
      }
    } finally {
      if (live) live.flush();
    }
  }

  // Runs the turn up to its answer. `made` receives the request context and the pending answer
  // as soon as each exists, so a failure knows how far the turn got.
  async function answer(conversation, text, handle, metrics, made) {
    const { signal, requestId, conversationId } = handle;
    if (!conversation.messages.some((m) => m && m.role === 'user')) conversation.title = conversationTitle(text);
    made.context = deps.buildContext(conversation, text);
    const userMessage = { role: 'user', text, runtimeText: made.context.directives.cleanText, timestamp: now() };
    conversation.messages.push(userMessage);
    touchConversation(conversation, text, now);
    if (!(await conversationStore.save(state.conversations))) throw new Error(TURN_TEXTS.saveFailed);

    view.clearEmptyState();
    if (isActive(conversation)) view.renderMessage(userMessage, false);
    view.clearComposer();
    view.closeAutocomplete();
    view.scrollToEnd();

    const onMetrics = (report) => {
      for (const key of ['generatedTokens', 'tokensPerSecond']) {
        if (report && typeof report[key] === 'number' && Number.isFinite(report[key])) metrics[key] = report[key];
      }
    };
    const options = { signal, requestId, conversationId, onMetrics };
    const evidence = await deps.retrieval.search(made.context, options);
    signal.throwIfAborted();
    const routed = await deps.router.prepare(made.context, evidence, options);
    signal.throwIfAborted();

    const generate = routed.decision === 'generate';
    made.pending = {
      role: 'assistant',
      text: generate ? '' : String(routed.deterministicResponse ?? ''),
      trace: Array.isArray(routed.trace) ? routed.trace : [],
      citation: routed.citation ?? null,
      citations: Array.isArray(routed.citations) ? routed.citations : [],
      contextMeta: made.context.contextMeta,
      timestamp: now(),
      status: generate ? 'streaming' : 'complete',
    };
    if (!generate) return;

    await ensureRuntimeReady(signal);
    lifecycle.setRequestPhase('generating', requestId);
    await streamIntoMessage(runtime.stream(made.context, evidence, options), made.pending, conversation, handle);
    signal.throwIfAborted();
    made.pending.status = 'complete';
    if (runtime.getMode() === 'llama') {
      state.runtime.status = 'ready';
      view.refreshIndicators();
    }
  }

  // A stop ends "cancelled" with nothing reported; any other failure is logged, recorded and
  // announced, and ends "error". The answer streamed so far stays.
  function failedAnswer(error, handle, made) {
    const stopped = isAbortError(error, handle.signal);
    const message = stopped ? '' : errorText(error);
    const status = stopped ? 'cancelled' : 'error';
    if (!stopped) {
      log.error(TURN_TEXTS.consoleLine, error);
      diagnostics.recordRuntimeError(error);
      runtime.markRuntimeFailure(error);
      lifecycle.setRequestPhase('error', handle.requestId);
      toast(TURN_TEXTS.failureNotice);
    }
    if (made.pending) {
      made.pending.status = status;
      made.pending.timestamp = now();
      return made.pending;
    }
    return {
      role: 'assistant',
      text: '',
      trace: stopped ? [] : [{ label: '[ERROR]', value: message }],
      citation: null,
      citations: [],
      contextMeta: made.context ? made.context.contextMeta : null,
      timestamp: now(),
      status,
    };
  }

  async function finishTurn(conversation, pending, handle, metrics) {
    try {
      pending.timestamp = now();
      conversation.messages.push(pending);
      touchConversation(conversation, pending.text.trim() !== '' ? pending.text : EMPTY_ANSWER_PREVIEW[pending.status], now);
      await conversationStore.save(state.conversations);
      // The conversation view re-renders the history list and the open conversation on it.
      state.announce('conversations');
      if (isActive(conversation)) view.scrollToEnd();
      diagnostics.recordGeneration({
        startedAt: handle.startedAt,
        firstTokenAt: lifecycle.isCurrent(handle.requestId) ? state.request.firstTokenAt : null,
        completedAt: now(),
        generatedTokens: metrics.generatedTokens,
        tokensPerSecond: metrics.tokensPerSecond,
      });
    } finally {
      // However the views fared, the page is free for the next request.
      lifecycle.endRequest(handle.requestId);
    }
    if (isActive(conversation)) view.focusComposer();
  }

  async function sendMessage() {
    if (lifecycle.isRequestActive()) return;
    const text = String(view.readComposer() ?? '').trim();
    if (text === '') return;
    if (!activeConversation()) view.newConversation();
    const conversation = activeConversation();
    if (!conversation) return;
    const handle = lifecycle.beginRequest(conversation.id);
    if (!handle) return;
    const metrics = { generatedTokens: null, tokensPerSecond: null };
    const made = { context: null, pending: null };
    let pending;
    try {
      await answer(conversation, text, handle, metrics, made);
      pending = made.pending;
    } catch (error) {
      pending = failedAnswer(error, handle, made);
    }
    await finishTurn(conversation, pending, handle, metrics);
  }

  return { sendMessage, streamIntoMessage };
}
