// The model picker's choices, the download progress texts and the activation of the managed
// server against a fake bridge, adapter and probe.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PAGE_CATALOGUE, chooseStartEntry, orderByOsHint, shownEntries } from '../../frontend/src/models/catalogue.js';
import { progressView } from '../../frontend/src/models/progress.js';
import { activateManagedRuntime } from '../../frontend/src/models/activation.js';
import { createAppState } from '../../frontend/src/state.js';
import { recordingLog } from './persistence_fakes.mjs';

const ids = (entries) => entries.map((e) => e.id);

test('the start choice keeps a stored catalogue id and otherwise picks by operating system, managed model, "all", first', () => {
  const entry = (id, osHint) => ({ id, name: id, meta: '', osHint });
  const cases = [
    { name: 'stored second entry kept', stored: 'qwen2.5-7b-instruct', os: 'linux', catalogue: PAGE_CATALOGUE, want: 'qwen2.5-7b-instruct', store: false },
    { name: 'stored managed entry kept', stored: 'qwen3-4b-instruct-2507', os: 'linux', catalogue: PAGE_CATALOGUE, want: 'qwen3-4b-instruct-2507', store: false },
    { name: 'unknown id replaced by the managed model', stored: 'gpt-x', os: 'linux', catalogue: PAGE_CATALOGUE, want: 'qwen3-4b-instruct-2507', store: true },
    { name: 'nothing stored', stored: null, os: 'macos', catalogue: PAGE_CATALOGUE, want: 'qwen3-4b-instruct-2507', store: true },
    { name: 'an entry for this system first', stored: null, os: 'linux', catalogue: [entry('a', 'all'), entry('qwen3-4b-instruct-2507', 'all'), entry('l', 'linux')], want: 'l', store: true },
    { name: 'then the managed model', stored: 'x', os: 'windows', catalogue: [entry('a', 'all'), entry('qwen3-4b-instruct-2507', 'macos')], want: 'qwen3-4b-instruct-2507', store: true },
    { name: 'then the first for every system', stored: 'x', os: 'windows', catalogue: [entry('m', 'macos'), entry('a', 'all')], want: 'a', store: true },
    { name: 'then the first entry', stored: 'x', os: 'windows', catalogue: [entry('m', 'macos'), entry('l', 'linux')], want: 'm', store: true },
  ];
  for (const c of cases) {
    const chosen = chooseStartEntry(c.stored, c.os, c.catalogue);
    assert.deepEqual([chosen.entry.id, chosen.store], [c.want, c.store], c.name);
  }
  assert.deepEqual(chooseStartEntry('x', 'linux', []), { entry: null, store: false });
});

test('the list orders by osHint: this system, then "all", then others, ties in catalogue order; llama mode shows the server entry alone', () => {
  const catalogue = [
    { id: 'm1', osHint: 'macos' },
    { id: 'a1', osHint: 'all' },
    { id: 'l1', osHint: 'linux' },
    { id: 'w1', osHint: 'windows' },
    { id: 'a2', osHint: 'all' },
    { id: 'l2', osHint: 'linux' },
  ];
  assert.deepEqual(ids(orderByOsHint(catalogue, 'linux')), ['l1', 'l2', 'a1', 'a2', 'm1', 'w1']);
  assert.deepEqual(ids(orderByOsHint(catalogue, 'unknown')), ['a1', 'a2', 'm1', 'l1', 'w1', 'l2']);
  assert.deepEqual(ids(shownEntries('mock', null, 'linux')), ['qwen3-4b-instruct-2507', 'qwen2.5-7b-instruct']);
  assert.deepEqual(ids(shownEntries('unknown', null, 'linux', catalogue)), ['l1', 'l2', 'a1', 'a2', 'm1', 'w1']);
  const server = { id: 'velt-knowledge-1', name: 'x', available: true };
  assert.deepEqual(shownEntries('llama', server, 'linux'), [server]);
  assert.deepEqual(shownEntries('llama', null, 'linux'), []);
});

test('progress texts by phase; payloads of another model or without a value show nothing', () => {
  const p = (extra) => ({ modelId: 'qwen3-4b-instruct-2507', ...extra });
  const MiB = 1024 * 1024;
  const cases = [
    [p({ phase: 'downloading', downloadedBytes: 320 * MiB, totalBytes: 2560 * MiB }), { status: 'Download 12.5% · 320.0 / 2560.0 MiB', value: 12.5 }],
    [p({ phase: 'downloading', downloadedBytes: 0, totalBytes: 2560 * MiB }), { status: 'Download 0.0% · 0.0 / 2560.0 MiB', value: 0 }],
    [p({ phase: 'downloading', downloadedBytes: 3 * MiB, totalBytes: 2 * MiB }), { status: 'Download 100.0% · 3.0 / 2.0 MiB', value: 100 }],
    [p({ phase: 'downloading', downloadedBytes: 1572864, totalBytes: null }), { status: 'Download: 1.5 MiB', value: null }],
    [p({ phase: 'downloading', downloadedBytes: 1572864, totalBytes: 0 }), { status: 'Download: 1.5 MiB', value: null }],
    [p({ phase: 'downloading', downloadedBytes: 'molti', totalBytes: 'tanti' }), { status: 'Download: 0.0 MiB', value: null }],
    [p({ phase: 'downloading', downloadedBytes: '1048576', totalBytes: '4194304' }), { status: 'Download 25.0% · 1.0 / 4.0 MiB', value: 25 }],
    [p({ phase: 'verifying', downloadedBytes: 15, totalBytes: 15 }), { status: 'Verifica integrità SHA-256...', value: null }],
    [p({ phase: 'installed', downloadedBytes: 15, totalBytes: 15 }), { status: 'Download verificato. Aggiornamento stato...' }],
    [p({ phase: 'cancelled', downloadedBytes: 5, totalBytes: 15 }), { status: 'Download annullato.' }],
    [p({ phase: 'error', downloadedBytes: 5, totalBytes: 15 }), { status: 'Errore durante il download.' }],
    [{ modelId: 'qwen2.5-7b-instruct', phase: 'downloading', downloadedBytes: 1, totalBytes: 2 }, null],
    [{ modelId: 'qwen2.5-7b-instruct', phase: 'error' }, null],
    [null, null],
    [undefined, null],
    [p({ phase: 'paused' }), null],
  ];
  for (const [payload, want] of cases) assert.deepEqual(progressView(payload), want, JSON.stringify(payload));
});

// A fake back end and runtime: the managed server's status, readiness and the probe's answers
// are scripted; every call is recorded in order.
function activationWorld({ status = 'stopped', readiness, probes = [], endpoint = 'http://127.0.0.1:8080', busy = false, native = true, mode = 'llama', fail = {} } = {}) {
  const calls = [];
  const state = createAppState();
  const flags = [];
  state.subscribe(['runtimeActivationInProgress'], () => flags.push(state.runtimeActivationInProgress));
  let current = endpoint;
  const answer = async (name, value) => {
    calls.push(name);
    if (fail[name]) throw fail[name];
    return value;
  };
  const bridge = {
    isNative: () => native,
    getManagedRuntimeStatus: () => answer('status', { status, endpoint: 'http://127.0.0.1:18080', pid: null }),
    startManagedRuntime: () => answer('start', { status: 'process_started', endpoint: 'http://127.0.0.1:18080', pid: 42 }),
    waitManagedRuntimeReady: () =>
      answer('wait', readiness ?? { status: 'ready', endpoint: 'http://127.0.0.1:18080', modelId: 'velt-knowledge-1' }),
    stopManagedRuntime: () => answer('stop', { status: 'stopped' }),
  };
  const adapter = {
    getMode: () => mode,
    getEndpoint: () => current,
    setLlamaEndpoint: (url) => {
      calls.push(`switch ${url}`);
      current = url;
    },
  };
  const probeRuntime = async (options) => {
    calls.push(`probe ${current} ${JSON.stringify(options)}`);
    const next = probes.shift();
    if (next instanceof Error) throw next;
    return next ?? { status: 'ready', model: { id: 'velt-knowledge-1' }, error: null };
  };
  const log = recordingLog();
  const run = () => activateManagedRuntime({ state, bridge, adapter, probeRuntime, isRequestActive: () => busy || state.runtimeActivationInProgress, log });
  return { calls, flags, state, log, run, endpoint: () => current };
}

const QUIET = '{"recordDiagnostics":false}';

test('activation: the refusals come before anything is asked or changed', async () => {
  const cases = [
    [{ native: false }, "Runtime gestito disponibile solo nell'app desktop"],
    [{ mode: 'mock' }, 'Attivazione non disponibile in modalità mock'],
    [{ busy: true }, 'Attendi la conclusione della richiesta AI prima di cambiare modello'],
  ];
  for (const [world, message] of cases) {
    const w = activationWorld(world);
    await assert.rejects(w.run(), { message });
    assert.deepEqual([w.calls, w.flags], [[], []], message);
  }
});

test('activation: a second activation while one runs is refused', async () => {
  const w = activationWorld();
  const first = w.run();
  await assert.rejects(w.run(), { message: 'Attendi la conclusione della richiesta AI prima di cambiare modello' });
  await first;
  assert.deepEqual(w.calls.filter((c) => c === 'start'), ['start']);
});

test('activation and its roll-back, case by case', async () => {
  const otherModel = { status: 'ready', model: { id: 'altro-modello' }, error: null };
  const cases = [
    {
      name: 'a stopped server is started, waited for, switched to and confirmed',
      world: {},
      calls: ['status', 'start', 'wait', 'switch http://127.0.0.1:18080', `probe http://127.0.0.1:18080 ${QUIET}`],
      endpoint: 'http://127.0.0.1:18080',
    },
    {
      name: 'a running server ("process_started") is only waited for',
      world: { status: 'process_started' },
      calls: ['status', 'wait', 'switch http://127.0.0.1:18080', `probe http://127.0.0.1:18080 ${QUIET}`],
      endpoint: 'http://127.0.0.1:18080',
    },
    {
      name: 'a start under way is refused and nothing is stopped',
      world: { status: 'starting' },
      error: 'Motore già in fase di avvio',
      calls: ['status'],
      endpoint: 'http://127.0.0.1:8080',
    },
    {
      name: 'a failed readiness after a fresh start stops that server; the address was never switched',
      world: { fail: { wait: 'Il server non è diventato pronto entro 180 secondi' } },
      error: 'Il server non è diventato pronto entro 180 secondi',
      calls: ['status', 'start', 'wait', 'stop'],
      endpoint: 'http://127.0.0.1:8080',
    },
    {
      name: 'a readiness that is not "ready" on the managed address counts as a failure',
      world: { readiness: { status: 'ready', endpoint: 'http://127.0.0.1:8080', modelId: 'x' } },
      error: 'Il modello gestito non risulta pronto',
      calls: ['status', 'start', 'wait', 'stop'],
      endpoint: 'http://127.0.0.1:8080',
    },
    {
      name: 'a readiness without a model id counts as a failure',
      world: { status: 'process_started', readiness: { status: 'ready', endpoint: 'http://127.0.0.1:18080', modelId: '' } },
      error: 'Il modello gestito non risulta pronto',
      calls: ['status', 'wait'],
      endpoint: 'http://127.0.0.1:8080',
    },
    {
      name: 'a failing start is not stopped',
      world: { fail: { start: 'Porta 18080 già in uso' } },
      error: 'Porta 18080 già in uso',
      calls: ['status', 'start'],
      endpoint: 'http://127.0.0.1:8080',
    },
    {
      name: 'a probe that sees another model: back to 8080, probed, the started server stopped',
      world: { probes: [otherModel] },
      error: 'La chat non ha confermato il modello gestito',
      calls: ['status', 'start', 'wait', 'switch http://127.0.0.1:18080', `probe http://127.0.0.1:18080 ${QUIET}`,
        'switch http://127.0.0.1:8080', `probe http://127.0.0.1:8080 ${QUIET}`, 'stop'],
      endpoint: 'http://127.0.0.1:8080',
    },
    {
      name: 'a probe that is not ready, with a server already running: back to 8080, nothing stopped',
      world: { status: 'process_started', probes: [{ status: 'offline', model: null, error: new Error('x') }] },
      error: 'La chat non ha confermato il modello gestito',
      calls: ['status', 'wait', 'switch http://127.0.0.1:18080', `probe http://127.0.0.1:18080 ${QUIET}`,
        'switch http://127.0.0.1:8080', `probe http://127.0.0.1:8080 ${QUIET}`],
      endpoint: 'http://127.0.0.1:8080',
    },
    {
      name: 'already on 18080: a failed probe never switches back',
      world: { status: 'process_started', endpoint: 'http://127.0.0.1:18080', probes: [otherModel] },
      error: 'La chat non ha confermato il modello gestito',
      calls: ['status', 'wait', 'switch http://127.0.0.1:18080', `probe http://127.0.0.1:18080 ${QUIET}`],
      endpoint: 'http://127.0.0.1:18080',
    },
  ];
  for (const c of cases) {
    const w = activationWorld(c.world);
    if (c.error) {
      await assert.rejects(w.run(), (error) => (error.message ?? error) === c.error, c.name);
    } else {
      const result = await w.run();
      assert.deepEqual(result, { status: 'ready', model: { id: 'velt-knowledge-1' }, error: null }, c.name);
    }
    assert.deepEqual(w.calls, c.calls, c.name);
    assert.equal(w.endpoint(), c.endpoint, c.name);
    assert.deepEqual(w.flags, [true, false], `${c.name}: the flag was set and cleared`);
    assert.equal(w.state.runtimeActivationInProgress, false);
    assert.deepEqual(w.log.lines, [], c.name);
  }
});

test('activation: a failing clean-up is logged and the first failure is the one reported', async () => {
  const w = activationWorld({
    probes: [{ status: 'ready', model: { id: 'altro' }, error: null }, new Error('8080 non risponde')],
    fail: { stop: 'arresto non riuscito' },
  });
  await assert.rejects(w.run(), { message: 'La chat non ha confermato il modello gestito' });
  assert.deepEqual(w.log.lines.map(([what, error]) => [what, error.message ?? error]), [
    ['Errore ripristino runtime precedente:', '8080 non risponde'],
    ['Errore arresto runtime dopo attivazione fallita:', 'arresto non riuscito'],
  ]);
  assert.deepEqual(w.flags, [true, false]);
});
