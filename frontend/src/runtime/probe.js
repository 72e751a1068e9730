// The page's picture of the runtime: `probeRuntime` fills the state's `runtime` (and, in llama
// mode, `activeModel`); `markRuntimeFailure` moves it to "loading" or "offline" after a failed chat
// request.
//
// Writes to the state: `runtime.mode`, `runtime.endpoint`, `runtime.status`, `runtime.model`,
// `activeModel` (llama mode only).
//
// Hooks (each optional): `refreshModelViews()` is told after `activeModel` changed,
// `updateRequestIndicators()` after `runtime` changed, `recordRuntimeError(error)` takes an error
// for the diagnostics ring; `console` receives the log line.

const PLACEHOLDERS = Object.freeze({
  loading: { name: 'Modello in caricamento', meta: 'llama-server · caricamento', badge: 'LOADING' },
  offline: { name: 'Runtime non disponibile', meta: 'llama-server · offline', badge: 'OFFLINE' },
});

const FAILURE_STATUS = Object.freeze({
  RUNTIME_LOADING: 'loading',
  RUNTIME_OFFLINE: 'offline',
  RUNTIME_TIMEOUT: 'offline',
  MODEL_UNAVAILABLE: 'offline',
});

// "4.0B · llama.cpp" (one decimal below 10 billion, none from 10 on), or without a count
// "llama.cpp · modello caricato".
export function modelMetaLabel(model) {
  const count = model.parameterCount;
  if (typeof count !== 'number' || !Number.isFinite(count)) return 'llama.cpp · modello caricato';
  const billions = count / 1e9;
  return `${billions >= 10 ? billions.toFixed(0) : billions.toFixed(1)}B · llama.cpp`;
}

export function readyModelEntry(model) {
  return { id: model.id, name: model.name, meta: modelMetaLabel(model), osHint: 'all', badge: 'RUNTIME', available: true };
}

// The entry shown while the server is loading or offline.
export function placeholderModelEntry(status) {
  const entry = PLACEHOLDERS[status];
  return { id: `runtime-${status}`, name: entry.name, meta: entry.meta, osHint: 'all', badge: entry.badge, available: false };
}

function call(hooks, name, ...args) {
  if (typeof hooks[name] === 'function') hooks[name](...args);
}

export async function probeRuntime(state, adapter, options = {}, hooks = {}) {
  const { signal } = options;
  const record = options.recordDiagnostics !== false;
  const runtime = state.runtime;
  runtime.mode = adapter.getMode();
  runtime.endpoint = adapter.getEndpoint();

  if (runtime.mode === 'mock') {
    const model = await adapter.getModelInfo({ signal });
    runtime.status = 'ready';
    runtime.model = model;
    call(hooks, 'updateRequestIndicators');
    return { status: 'ready', model, error: null };
  }

  let error = null;
  const health = await adapter.health({ signal });
  signal?.throwIfAborted();
  runtime.status = health.status;
  if (health.error) {
    error = health.error;
    if (record) call(hooks, 'recordRuntimeError', error);
  }

  if (runtime.status === 'ready') {
    try {
      const model = await adapter.getModelInfo({ signal });
      signal?.throwIfAborted();
      runtime.model = model;
      state.activeModel = readyModelEntry(model);
    } catch (failure) {
      signal?.throwIfAborted();
      (hooks.console ?? console).error('Errore rilevamento modello runtime:', failure);
      if (record) call(hooks, 'recordRuntimeError', failure);
      error = failure;
      runtime.status = 'offline';
      runtime.model = null;
    }
  } else {
    runtime.model = null;
  }

  if (runtime.status !== 'ready') state.activeModel = placeholderModelEntry(runtime.status);
  call(hooks, 'refreshModelViews');
  call(hooks, 'updateRequestIndicators');
  return { status: runtime.status, model: runtime.model, error };
}

export function markRuntimeFailure(state, adapter, error, hooks = {}) {
  if (adapter.getMode() !== 'llama') return;
  const code = error && typeof error.code === 'string' ? error.code : '';
  const status = Object.hasOwn(FAILURE_STATUS, code) ? FAILURE_STATUS[code] : undefined;
  if (!status) return;
  state.runtime.status = status;
  state.runtime.model = null;
  state.activeModel = placeholderModelEntry(status);
  call(hooks, 'refreshModelViews');
  call(hooks, 'updateRequestIndicators');
}
