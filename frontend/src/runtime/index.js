// The page's runtime client: configuration, llama-server client, mock, adapter and the two
// operations on the state's runtime picture. `createRuntime` wires them for one page.
import { createRuntimeConfig } from './config.js';
import { createLlamaServerClient } from './llama-client.js';
import { createMockRuntime } from './mock.js';
import { createRuntimeAdapter } from './adapter.js';
import { markRuntimeFailure, probeRuntime } from './probe.js';
import { createRuntimeFetch, systemTimers } from './transport.js';

export {
  ALLOWED_LLAMA_ENDPOINTS,
  DEFAULT_LLAMA_ENDPOINT,
  MANAGED_LLAMA_ENDPOINT,
  MOCK_ENDPOINT,
  createRuntimeConfig,
  requestUrl,
} from './config.js';
export { RUNTIME_MESSAGES, RuntimeError, ensureResponseOk, readErrorMessage } from './errors.js';
export { END_MARKER, buildStreamMetrics, eventData, parseStreamEvent, splitEventBlocks } from './sse.js';
export {
  createRuntimeFetch,
  fetchWithTimeout,
  linkAbortSignal,
  mapRequestFailure,
  requestHead,
  systemTimers,
} from './transport.js';
export { buildModelInfo, createLlamaServerClient, modelNameFromId } from './llama-client.js';
export {
  MOCK_PIECE_DELAY_MS,
  abortableDelay,
  buildMockAnswer,
  createAbortError,
  createMockRuntime,
  splitRuns,
} from './mock.js';
export { ENDPOINT_MESSAGES, createRuntimeAdapter, modeFromSearch } from './adapter.js';
export { markRuntimeFailure, modelMetaLabel, placeholderModelEntry, probeRuntime, readyModelEntry } from './probe.js';

// One page's runtime. `state` is the page's AppState; `hooks` as `probeRuntime` takes them. The
// collaborators default to the real ones: a fresh configuration, the shell's HTTP inside the
// shell, the page's fetch outside, the system timers, Math.random and the page address.
export function createRuntime({
  state,
  config = createRuntimeConfig(),
  hooks = {},
  runtimeFetch = createRuntimeFetch(),
  timers = systemTimers,
  random = Math.random,
  getSearch,
} = {}) {
  const client = createLlamaServerClient({ config, runtimeFetch, timers });
  const mock = createMockRuntime({ getActiveModel: () => state.activeModel, random, timers });
  const adapter = createRuntimeAdapter({ state, config, client, mock, getSearch });
  return {
    config,
    client,
    mock,
    adapter,
    probeRuntime: (options = {}) => probeRuntime(state, adapter, options, hooks),
    markRuntimeFailure: (error) => markRuntimeFailure(state, adapter, error, hooks),
  };
}
