// The HTTP road of the runtime client. Inside the desktop shell every request goes through the
// shell's HTTP module (the page's own fetch is refused by the page's security policy there);
// outside it, the page's fetch. Also the abort link and the time limit up to the response head.
import { isNative as shellIsNative } from '../shell/core.js';
import { RUNTIME_MESSAGES, RuntimeError } from './errors.js';

// Timers looked up at every call, so a test's mocked timers are the ones used.
export const systemTimers = Object.freeze({
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (id) => globalThis.clearTimeout(id),
});

const loadShellHttp = () => import('../shell/http.js');

// `runtimeFetch(url, init)`. The shell test runs at every call; the shell's HTTP module is loaded
// once on first use and kept for the life of the page, a failed load included.
export function createRuntimeFetch({
  isNative = shellIsNative,
  loadHttp = loadShellHttp,
  pageFetch = () => globalThis.fetch,
} = {}) {
  let shellFetch = null;
  return async function runtimeFetch(url, init) {
    if (isNative()) {
      if (!shellFetch) {
        shellFetch = Promise.resolve()
          .then(loadHttp)
          .then((module) => (module && typeof module.fetch === 'function' ? module.fetch : null))
          .catch(() => null);
      }
      const fetch = await shellFetch;
      if (!fetch) throw new RuntimeError('NATIVE_HTTP_UNAVAILABLE', RUNTIME_MESSAGES.nativeHttpUnavailable);
      return fetch(url, init);
    }
    const fetch = pageFetch();
    if (typeof fetch !== 'function') throw new RuntimeError('FETCH_UNAVAILABLE', RUNTIME_MESSAGES.fetchUnavailable);
    return fetch.call(globalThis, url, init);
  };
}

// An internal controller that follows the caller's signal (with its reason), and the clean-up
// that removes the listener.
export function linkAbortSignal(signal) {
  const controller = new AbortController();
  if (!signal) return { controller, cleanup: () => {} };
  if (signal.aborted) {
    controller.abort(signal.reason);
    return { controller, cleanup: () => {} };
  }
  const onAbort = () => controller.abort(signal.reason);
  signal.addEventListener('abort', onAbort, { once: true });
  return { controller, cleanup: () => signal.removeEventListener('abort', onAbort) };
}

// How a failed request ends: the caller's abort unchanged; the limit as a time-out; a RuntimeError
// as it is; anything else as an unreachable runtime.
export function mapRequestFailure(failure, callerSignal, timedOut) {
  if (callerSignal && callerSignal.aborted) return failure;
  if (timedOut) return new RuntimeError('RUNTIME_TIMEOUT', RUNTIME_MESSAGES.connectTimeout, { cause: failure });
  if (failure instanceof RuntimeError) return failure;
  return new RuntimeError('RUNTIME_OFFLINE', RUNTIME_MESSAGES.offline, { cause: failure });
}

// Calls `runtimeFetch` on the controller's signal with a limit that covers the time until the
// response head arrives; the body is read afterwards without it.
export async function requestHead({ runtimeFetch, timers, url, init, limitMs, callerSignal, controller }) {
  let timedOut = false;
  const timer = timers.setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, limitMs);
  try {
    return await runtimeFetch(url, { ...init, signal: controller.signal });
  } catch (failure) {
    throw mapRequestFailure(failure, callerSignal, timedOut);
  } finally {
    timers.clearTimeout(timer);
  }
}

export async function fetchWithTimeout({ runtimeFetch, timers, url, init, limitMs, signal }) {
  const { controller, cleanup } = linkAbortSignal(signal);
  try {
    return await requestHead({ runtimeFetch, timers, url, init, limitMs, callerSignal: signal, controller });
  } finally {
    cleanup();
  }
}
