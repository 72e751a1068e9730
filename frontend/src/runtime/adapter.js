// RuntimeAdapter: the facade the page calls. It picks the mock when the page address asks for it
// (read afresh at every call) and the llama client otherwise, and guards the switch between the
// two allowed server addresses.
//
// Reads from the state: `request.phase`, `activeModel` (mock). Writes: `runtime.endpoint`,
// `runtime.model`, `runtime.status` on an effective endpoint switch.
import { ALLOWED_LLAMA_ENDPOINTS, MOCK_ENDPOINT } from './config.js';

export const ENDPOINT_MESSAGES = Object.freeze({
  mock: 'Cambio endpoint non disponibile in modalità mock',
  busy: 'Non è possibile cambiare modello durante una richiesta attiva',
  refused: 'Endpoint runtime non autorizzato',
});

// "mock" exactly when the address has the query parameter `runtime` with the value "mock".
export function modeFromSearch(search, fallback) {
  const params = new URLSearchParams(typeof search === 'string' ? search : '');
  return params.get('runtime') === 'mock' ? 'mock' : fallback;
}

function currentSearch() {
  return globalThis.location && typeof globalThis.location.search === 'string' ? globalThis.location.search : '';
}

export function createRuntimeAdapter({ state, config, client, mock, getSearch = currentSearch }) {
  const getMode = () => modeFromSearch(getSearch(), config.mode);
  const target = () => (getMode() === 'mock' ? mock : client);

  function setLlamaEndpoint(url) {
    if (getMode() === 'mock') throw new Error(ENDPOINT_MESSAGES.mock);
    if (state.request && state.request.phase !== 'idle') throw new Error(ENDPOINT_MESSAGES.busy);
    if (!ALLOWED_LLAMA_ENDPOINTS.includes(url)) throw new Error(ENDPOINT_MESSAGES.refused);
    if (url !== config.llama.baseUrl) {
      config.llama.baseUrl = url;
      client.clearModelCache();
      state.runtime.endpoint = url;
      state.runtime.model = null;
      state.runtime.status = 'unknown';
    }
    return url;
  }

  return {
    getMode,
    getEndpoint: () => (getMode() === 'mock' ? MOCK_ENDPOINT : config.llama.baseUrl),
    setLlamaEndpoint,
    health: (options = {}) => target().health(options),
    getModelInfo: (options = {}) => target().getModelInfo(options),
    // The async iterable is returned at once; it is not itself awaited.
    stream: (context, evidence, options = {}) => target().stream(context, evidence, options),
  };
}
