// The adapter's mode and endpoint switch, the runtime probe and the state after a failure.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { RuntimeError, createRuntime, modelMetaLabel } from '../../frontend/src/runtime/index.js';
import { FakeClock, fakeFetch, jsonResponse, modelList, rejection } from './runtime_support.mjs';

const CATALOGUE_ENTRY = {
  id: 'qwen3-4b-instruct-2507',
  name: 'Qwen3 4B Instruct 2507',
  meta: 'GGUF Q4_K_M · ~2.5 GB · M1 8 GB+',
  osHint: 'all',
  badge: 'CONSIGLIATO M1',
};

function freshState() {
  return {
    knowledge: [],
    strictMode: false,
    sourceMode: false,
    activeModel: { ...CATALOGUE_ENTRY },
    request: { phase: 'idle', requestId: null, conversationId: null, controller: null, startedAt: null, firstTokenAt: null },
    runtime: { mode: 'unknown', status: 'unknown', endpoint: '', model: null },
  };
}

function hooksLog() {
  const log = [];
  const lines = [];
  return {
    log,
    lines,
    hooks: {
      refreshModelViews: () => log.push('models'),
      updateRequestIndicators: () => log.push('indicators'),
      recordRuntimeError: (error) => log.push(`record:${error.code}`),
      console: { error: (...args) => lines.push(args) },
    },
  };
}

function runtimeWith(routes, { search = '', state = freshState() } = {}) {
  const server = fakeFetch(routes);
  const { hooks, log, lines } = hooksLog();
  const runtime = createRuntime({ state, hooks, runtimeFetch: server.runtimeFetch, timers: new FakeClock(), getSearch: () => search });
  return { runtime, server, state, log, lines };
}

const READY = {
  '/health': () => jsonResponse({ status: 'ok' }),
  '/v1/models': () => jsonResponse(modelList('org/velt-knowledge-1', { n_params: 4.02e9 })),
  '/v1/chat/completions': () => new Response('data: [DONE]\n\n'),
};

test('getMode follows the page address at every call', () => {
  let search = '';
  const adapter = createRuntime({ state: freshState(), getSearch: () => search }).adapter;
  const cases = [
    ['', 'llama'],
    ['?runtime=mock', 'mock'],
    ['?lang=it&runtime=mock', 'mock'],
    ['?runtime=Mock', 'llama'],
    ['?runtime=mock2', 'llama'],
    ['?mock', 'llama'],
  ];
  for (const [value, mode] of cases) {
    search = value;
    assert.equal(adapter.getMode(), mode, value);
    assert.equal(adapter.getEndpoint(), mode === 'mock' ? 'mock://local' : 'http://127.0.0.1:8080');
  }
});

test('endpoint switch table', async (t) => {
  const cases = [
    { name: 'mock mode', search: '?runtime=mock', url: 'http://127.0.0.1:18080', error: 'Cambio endpoint non disponibile in modalità mock' },
    { name: 'a request under way', phase: 'generating', url: 'http://127.0.0.1:18080', error: 'Non è possibile cambiare modello durante una richiesta attiva' },
    { name: 'a request in its error clean-up', phase: 'error', url: 'http://127.0.0.1:8080', error: 'Non è possibile cambiare modello durante una richiesta attiva' },
    { name: 'localhost', url: 'http://localhost:18080', error: 'Endpoint runtime non autorizzato' },
    { name: 'a trailing slash', url: 'http://127.0.0.1:18080/', error: 'Endpoint runtime non autorizzato' },
    { name: 'another port', url: 'http://127.0.0.1:9931', error: 'Endpoint runtime non autorizzato' },
    { name: 'https', url: 'https://127.0.0.1:8080', error: 'Endpoint runtime non autorizzato' },
    { name: 'the current address', url: 'http://127.0.0.1:8080', keeps: true },
    { name: 'the managed address', url: 'http://127.0.0.1:18080', switches: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { runtime, server, state } = runtimeWith(READY, { search: c.search ?? '' });
      if (!c.search) await runtime.probeRuntime();
      if (c.phase) state.request.phase = c.phase;
      const before = structuredClone({ runtime: state.runtime, baseUrl: runtime.config.llama.baseUrl });
      const callsBefore = server.calls.length;
      if (c.error) {
        assert.throws(() => runtime.adapter.setLlamaEndpoint(c.url), (error) => {
          assert.equal(error.message, c.error);
          assert.ok(!(error instanceof RuntimeError));
          return true;
        });
        assert.deepEqual({ runtime: state.runtime, baseUrl: runtime.config.llama.baseUrl }, before);
        return;
      }
      assert.equal(runtime.adapter.setLlamaEndpoint(c.url), c.url);
      if (c.keeps) {
        assert.deepEqual({ runtime: state.runtime, baseUrl: runtime.config.llama.baseUrl }, before);
        for await (const _ of runtime.adapter.stream({ payload: [] }, [], {}));
        assert.deepEqual(server.calls.slice(callsBefore).map((x) => x.path), ['/v1/chat/completions'], 'the cache is kept');
      }
      if (c.switches) {
        assert.deepEqual(state.runtime, { mode: 'llama', status: 'unknown', endpoint: c.url, model: null });
        assert.equal(runtime.adapter.getEndpoint(), c.url);
        assert.equal(runtime.client.cachedModel, null);
        for await (const _ of runtime.adapter.stream({ payload: [] }, [], {}));
        assert.deepEqual(server.calls.slice(callsBefore).map((x) => x.url), [
          'http://127.0.0.1:18080/v1/models',
          'http://127.0.0.1:18080/v1/chat/completions',
        ]);
      }
    });
  }
});

test('probe of a ready server: state, ready entry, views refreshed', async () => {
  const { runtime, state, log } = runtimeWith(READY);
  const result = await runtime.probeRuntime();
  const model = {
    id: 'org/velt-knowledge-1',
    name: 'velt-knowledge-1',
    ownedBy: 'llamacpp',
    sizeBytes: null,
    parameterCount: 4.02e9,
    trainingContext: null,
    rawMeta: { n_params: 4.02e9 },
  };
  assert.deepEqual(result, { status: 'ready', model, error: null });
  assert.deepEqual(state.runtime, { mode: 'llama', status: 'ready', endpoint: 'http://127.0.0.1:8080', model });
  assert.deepEqual(state.activeModel, {
    id: 'org/velt-knowledge-1',
    name: 'velt-knowledge-1',
    meta: '4.0B · llama.cpp',
    osHint: 'all',
    badge: 'RUNTIME',
    available: true,
  });
  assert.deepEqual(log, ['models', 'indicators']);
});

test('the ready entry meta', () => {
  const cases = [
    [4.02e9, '4.0B · llama.cpp'],
    [13e9, '13B · llama.cpp'],
    [9.96e9, '10.0B · llama.cpp'],
    [140992, '0.0B · llama.cpp'],
    [null, 'llama.cpp · modello caricato'],
  ];
  for (const [parameterCount, meta] of cases) assert.equal(modelMetaLabel({ parameterCount }), meta, String(parameterCount));
});

test('probe table: loading, offline, a failed model lookup, recording on and off', async (t) => {
  const loadingEntry = { id: 'runtime-loading', name: 'Modello in caricamento', meta: 'llama-server · caricamento', osHint: 'all', badge: 'LOADING', available: false };
  const offlineEntry = { id: 'runtime-offline', name: 'Runtime non disponibile', meta: 'llama-server · offline', osHint: 'all', badge: 'OFFLINE', available: false };
  const cases = [
    { name: 'loading', routes: { '/health': () => jsonResponse({ error: { message: 'Loading model' } }, 503) }, status: 'loading', entry: loadingEntry, error: null, log: ['models', 'indicators'] },
    { name: 'refused', routes: {}, status: 'offline', entry: offlineEntry, error: 'RUNTIME_OFFLINE', log: ['record:RUNTIME_OFFLINE', 'models', 'indicators'] },
    { name: 'refused, recording off', routes: {}, options: { recordDiagnostics: false }, status: 'offline', entry: offlineEntry, error: 'RUNTIME_OFFLINE', log: ['models', 'indicators'] },
    { name: 'health 500', routes: { '/health': () => new Response('boom', { status: 500 }) }, status: 'offline', entry: offlineEntry, error: 'RUNTIME_HTTP_ERROR', log: ['record:RUNTIME_HTTP_ERROR', 'models', 'indicators'] },
    {
      name: 'ready health, empty model list',
      routes: { '/health': READY['/health'], '/v1/models': () => jsonResponse({ data: [] }) },
      status: 'offline',
      entry: offlineEntry,
      error: 'MODEL_UNAVAILABLE',
      log: ['record:MODEL_UNAVAILABLE', 'models', 'indicators'],
      consoleLine: true,
    },
    {
      name: 'recording is off only for false',
      routes: {},
      options: { recordDiagnostics: 0 },
      status: 'offline',
      entry: offlineEntry,
      error: 'RUNTIME_OFFLINE',
      log: ['record:RUNTIME_OFFLINE', 'models', 'indicators'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { runtime, state, log, lines } = runtimeWith(c.routes);
      state.runtime.model = { id: 'stale' };
      const result = await runtime.probeRuntime(c.options);
      assert.equal(result.status, c.status);
      assert.equal(result.model, null);
      assert.equal(result.error?.code ?? null, c.error);
      assert.deepEqual(state.runtime, { mode: 'llama', status: c.status, endpoint: 'http://127.0.0.1:8080', model: null });
      assert.deepEqual(state.activeModel, c.entry);
      assert.deepEqual(log, c.log);
      if (c.consoleLine) {
        assert.equal(lines.length, 1);
        assert.equal(lines[0][0], 'Errore rilevamento modello runtime:');
        assert.equal(lines[0][1].code, 'MODEL_UNAVAILABLE');
      } else {
        assert.equal(lines.length, 0);
      }
    });
  }
});

test('a probe stopped by its signal rejects with the reason', async () => {
  const { runtime } = runtimeWith({ '/health': () => new Promise(() => {}) });
  const controller = new AbortController();
  const pending = rejection(runtime.probeRuntime({ signal: controller.signal, recordDiagnostics: false }));
  await new Promise((resolve) => setImmediate(resolve));
  controller.abort();
  assert.equal((await pending).name, 'AbortError');
});

test('mock mode: probe always ready with the mock model, the active entry unchanged', async () => {
  const { runtime, state, log, server } = runtimeWith({}, { search: '?runtime=mock' });
  const result = await runtime.probeRuntime();
  const model = { id: CATALOGUE_ENTRY.id, name: CATALOGUE_ENTRY.name, ownedBy: 'Velt-mock', sizeBytes: null, parameterCount: null, trainingContext: null, rawMeta: null };
  assert.deepEqual(result, { status: 'ready', model, error: null });
  assert.deepEqual(state.runtime, { mode: 'mock', status: 'ready', endpoint: 'mock://local', model });
  assert.deepEqual(state.activeModel, CATALOGUE_ENTRY);
  assert.deepEqual(log, ['indicators']);
  assert.deepEqual(await runtime.adapter.health(), { status: 'ready', runtime: 'mock' });
  assert.equal(server.calls.length, 0);
});

test('markRuntimeFailure table', async (t) => {
  const cases = [
    ['RUNTIME_LOADING', 'loading'],
    ['RUNTIME_OFFLINE', 'offline'],
    ['RUNTIME_TIMEOUT', 'offline'],
    ['MODEL_UNAVAILABLE', 'offline'],
    ['RUNTIME_HTTP_ERROR', null],
    ['RUNTIME_STREAM_ERROR', null],
    ['constructor', null],
    [undefined, null],
  ];
  for (const [code, status] of cases) {
    await t.test(String(code), async () => {
      const { runtime, state, log } = runtimeWith(READY);
      await runtime.probeRuntime();
      log.length = 0;
      const before = structuredClone({ runtime: state.runtime, activeModel: state.activeModel });
      runtime.markRuntimeFailure(code ? new RuntimeError(code, 'x') : new Error('plain'));
      if (!status) {
        assert.deepEqual({ runtime: state.runtime, activeModel: state.activeModel }, before);
        assert.deepEqual(log, []);
        return;
      }
      assert.equal(state.runtime.status, status);
      assert.equal(state.runtime.model, null);
      assert.equal(state.activeModel.id, `runtime-${status}`);
      assert.deepEqual(log, ['models', 'indicators']);
      assert.notEqual(runtime.client.cachedModel, null, 'the model cache is kept');
    });
  }

  await t.test('mock mode changes nothing', async () => {
    const { runtime, state } = runtimeWith({}, { search: '?runtime=mock' });
    await runtime.probeRuntime();
    runtime.markRuntimeFailure(new RuntimeError('RUNTIME_OFFLINE', 'x'));
    assert.equal(state.runtime.status, 'ready');
    assert.deepEqual(state.activeModel, CATALOGUE_ENTRY);
  });
});
