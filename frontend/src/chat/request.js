// The request lifecycle: at most one chat request at a time. A request gets an id and an abort
// controller, moves through "retrieving" and "generating", can be stopped ("stopping"), passes
// through "error" while a failed turn cleans up, and ends "idle".
//
// The state's `request` record is replaced whole at the start and at the end of a request; the
// id ties every later change to its request, so a late call for an older request changes nothing.
// `changed()` is told after every change of the record (the indicators follow it).
import { freshId } from '../persistence/ids.js';
import { idleRequest, isRequestActive, requestPhaseActive } from '../state.js';

// A stop: the request's signal fired, or the error is an abort error by name or by code.
export function isAbortError(error, signal) {
  if (signal && signal.aborted) return true;
  if (!error || typeof error !== 'object') return false;
  return error.name === 'AbortError' || error.code === 'ABORT_ERR';
}

export function createRequestLifecycle({ state, now = Date.now, random = Math.random, changed = () => {} }) {
  const current = (requestId) => state.request.requestId !== null && state.request.requestId === requestId;

  // The request handle, or null while anything is busy.
  function beginRequest(conversationId) {
    if (isRequestActive(state)) return null;
    const controller = new AbortController();
    const request = {
      phase: 'retrieving',
      requestId: freshId('req', now, random),
      conversationId,
      controller,
      startedAt: now(),
      firstTokenAt: null,
    };
    state.request = request;
    changed();
    return {
      requestId: request.requestId,
      conversationId,
      controller,
      signal: controller.signal,
      startedAt: request.startedAt,
    };
  }

  // Without a request id the phase of whatever request is current is set.
  function setRequestPhase(phase, requestId) {
    if (requestId !== undefined && requestId !== null && !current(requestId)) return false;
    state.request = { ...state.request, phase };
    changed();
    return true;
  }

  function endRequest(requestId) {
    if (!current(requestId)) return false;
    state.request = idleRequest();
    changed();
    return true;
  }

  // The abort carries no reason of its own, so the signal's reason is the platform's AbortError.
  function stopRequest() {
    if (state.runtimeActivationInProgress === true) return false;
    const { phase, controller } = state.request;
    if (!requestPhaseActive(state) || phase === 'stopping') return false;
    state.request = { ...state.request, phase: 'stopping' };
    changed();
    if (controller) controller.abort();
    return true;
  }

  // The first text fragment's time, kept once per request.
  function markFirstToken(requestId) {
    if (!current(requestId) || state.request.firstTokenAt !== null) return;
    state.request = { ...state.request, firstTokenAt: now() };
  }

  return {
    beginRequest,
    setRequestPhase,
    endRequest,
    stopRequest,
    markFirstToken,
    isCurrent: current,
    isRequestActive: () => isRequestActive(state),
    requestPhaseActive: () => requestPhaseActive(state),
  };
}
