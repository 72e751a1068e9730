// RuntimeConfig: the settings of the runtime client, built once per page. Only `llama.baseUrl`
// ever changes (through the adapter's endpoint switch); nothing of it is stored.

export const DEFAULT_LLAMA_ENDPOINT = 'http://127.0.0.1:8080';
export const MANAGED_LLAMA_ENDPOINT = 'http://127.0.0.1:18080';
export const ALLOWED_LLAMA_ENDPOINTS = Object.freeze([DEFAULT_LLAMA_ENDPOINT, MANAGED_LLAMA_ENDPOINT]);
export const MOCK_ENDPOINT = 'mock://local';

export function createRuntimeConfig() {
  return {
    mode: 'llama',
    llama: {
      baseUrl: DEFAULT_LLAMA_ENDPOINT,
      healthEndpoint: '/health',
      modelsEndpoint: '/v1/models',
      chatEndpoint: '/v1/chat/completions',
      temperature: 0.7,
      topP: 0.8,
      maxTokens: 512,
      contextWindow: 4096,
      timeouts: {
        healthMs: 3000,
        connectMs: 15000,
        firstTokenMs: 180000,
        streamIdleMs: 120000,
      },
    },
  };
}

// The base URL with one trailing "/" removed, followed by the path.
export function requestUrl(baseUrl, path) {
  const base = baseUrl.endsWith('/') ? baseUrl.slice(0, -1) : baseUrl;
  return base + path;
}
