// The beta diagnostics without a page: redaction of error messages, the quantization read from a
// model name, the figures of the report, the error ring and the report's text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  createBetaDiagnostics,
  formatMemory,
  inferQuantization,
  redactMessage,
  reportModelName,
  toText,
} from '../../frontend/src/diagnostics/diagnostics.js';
import { RuntimeError } from '../../frontend/src/runtime/errors.js';
import { createAppState } from '../../frontend/src/state.js';

const GIB = 1024 * 1024 * 1024;

test('error messages have their file paths replaced, then are cut to 240 characters', () => {
  const long = 'x'.repeat(300);
  const cases = [
    { name: 'path after a blank', message: 'Impossibile aprire /Users/utente/modelli/x.gguf', want: 'Impossibile aprire [path]' },
    { name: 'path at the start', message: '/home/ada/doc.txt non leggibile', want: '[path] non leggibile' },
    { name: 'quoted path keeps its quotes', message: 'file "/home/ada/Documenti/a b.md" assente', want: 'file "[path] b.md" assente' },
    { name: 'single-quoted path', message: "apertura di '/tmp/x.gguf' fallita", want: "apertura di '[path]' fallita" },
    { name: 'path in brackets', message: 'errore (/var/lib/velt/m.gguf) e [/etc/x]', want: 'errore ([path]) e [[path]]' },
    { name: 'drive path', message: 'Impossibile aprire C:\\Users\\ada\\modelli\\x.gguf ora', want: 'Impossibile aprire [path] ora' },
    { name: 'network path', message: 'rete \\\\server\\condivisa\\cartella\\a.docx persa', want: 'rete [path] persa' },
    { name: 'file URL in any case', message: 'vedi FILE:///home/ada/x.md e file:///C:/y.txt', want: 'vedi [path] e [path]' },
    { name: 'http URL untouched', message: 'Runtime non raggiungibile: http://127.0.0.1:8080/health', want: 'Runtime non raggiungibile: http://127.0.0.1:8080/health' },
    { name: 'a ratio is not a path', message: 'token 3/5 generati', want: 'token 3/5 generati' },
    { name: '300 characters kept as 240', message: long, want: 'x'.repeat(240) },
    { name: 'cut after redaction', message: `/home/ada/${'y'.repeat(300)} ${long}`, want: `[path] ${'x'.repeat(233)}` },
  ];
  for (const { name, message, want } of cases) {
    assert.equal(redactMessage(new Error(message)), want, name);
  }
});

test('an error without a message is written as text, and an empty one as "Errore runtime"', () => {
  assert.equal(redactMessage('guasto in /opt/velt/bin'), 'guasto in [path]');
  assert.equal(redactMessage(new Error('')), 'Error');
  assert.equal(redactMessage(''), 'Errore runtime');
  assert.equal(redactMessage(undefined), 'Errore runtime');
});

test('the quantization is read from the model name as a whole word', () => {
  const cases = [
    ['Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf', 'Q4_K_M (inferred)'],
    ['velt-knowledge-2f1c3b4a-0000-4000-8000-123456789abc', 'unknown'],
    ['model-iq3_xxs.gguf', 'IQ3_XXS (inferred)'],
    ['llama-q8_0', 'Q8_0 (inferred)'],
    ['model_Q4_K_M', 'unknown'],
    ['Q4 without groups', 'unknown'],
    ['', 'unknown'],
  ];
  for (const [name, want] of cases) assert.equal(inferQuantization(name), want, name);
});

test('the model name is the last segment of the runtime name, else its id, else the picked model', () => {
  const cases = [
    { runtime: { name: '/models/sub/Qwen-Q4_K_M.gguf', id: 'alias' }, active: { name: 'Picker' }, want: 'Qwen-Q4_K_M.gguf' },
    { runtime: { name: 'C:\\modelli\\x.gguf\\', id: '' }, active: null, want: 'x.gguf' },
    { runtime: { name: '', id: 'velt-knowledge-1' }, active: { name: 'Picker' }, want: 'velt-knowledge-1' },
    { runtime: null, active: { name: 'Qwen3 4B' }, want: 'Qwen3 4B' },
    { runtime: { name: '//', id: '' }, active: null, want: '//' },
    { runtime: { name: '', id: '' }, active: { name: '' }, want: 'n/a' },
  ];
  for (const { runtime, active, want } of cases) assert.equal(reportModelName(runtime, active), want);
});

test('memory figures: two decimals below 10 GiB, one from 10, "n/a" unless above 0', () => {
  const cases = [
    [8 * GIB, '8.00 GiB'],
    [16 * GIB, '16.0 GiB'],
    [9.996 * GIB, '10.00 GiB'],
    [2_500_000_000, '2.33 GiB'],
    [0, 'n/a'],
    [-1, 'n/a'],
    [null, 'n/a'],
    [Number.NaN, 'n/a'],
  ];
  for (const [bytes, want] of cases) assert.equal(formatMemory(bytes), want, String(bytes));
});

const NATIVE_LINUX = {
  os: 'linux',
  osVersion: '6.1.0',
  architecture: 'x86_64',
  totalMemory: 16 * GIB,
  availableMemory: 8 * GIB,
  memoryEstimated: false,
  cpuModel: 'AMD Ryzen 7 5800X',
  cpuCount: 16,
};

// The report's first lines for NATIVE_LINUX.
const NATIVE_LINUX_LINES = [
    'Velt 0.9.9-beta.1 BETA',
    'OS: linux 6.1.0',
    'Architettura: x86_64',
    'RAM totale: 16.0 GiB',
    'RAM disponibile: 8.00 GiB',
    'CPU: AMD Ryzen 7 5800X · 16 logical CPU',
];

function diagnosticsOn({ system = NATIVE_LINUX, state = createAppState(), clock = { t: Date.UTC(2026, 11, 16, 15, 20, 0, 5) } } = {}) {
  const diagnostics = createBetaDiagnostics({
    getSystemInfo: async () => system,
    getState: () => state,
    getContextWindow: () => 4096,
    now: () => clock.t,
  });
  return { diagnostics, state, clock };
}

test('before any request the report shows "n/a" figures and no runtime error', async () => {
  const { diagnostics, state } = diagnosticsOn();
  state.runtime = { mode: 'llama', status: 'offline', endpoint: 'http://127.0.0.1:8080', model: null };
  state.activeModel = { id: 'qwen3-4b-instruct-2507', name: 'Qwen3 4B Instruct 2507' };
  const report = await diagnostics.collect();
  assert.deepEqual(Object.keys(report), [
    'appVersion', 'appChannel', 'os', 'osVersion', 'architecture', 'totalMemory', 'availableMemory',
    'memoryEstimated', 'cpuModel', 'cpuCount', 'runtime', 'runtimeEndpoint', 'runtimeStatus', 'model',
    'modelSize', 'quantization', 'contextWindow', 'lastTTFT', 'lastDuration', 'lastGeneratedTokens',
    'lastTokensPerSecond', 'recentRuntimeErrors',
  ]);
  assert.equal(toText(report), [
    ...NATIVE_LINUX_LINES,
    'Runtime: llama',
    'Endpoint: http://127.0.0.1:8080',
    'Stato runtime: offline',
    'Modello: Qwen3 4B Instruct 2507',
    'Dimensione modello: n/a',
    'Quantizzazione: unknown',
    'Context window configurata: 4096',
    'Ultimo TTFT: n/a',
    'Durata ultima generazione: n/a',
    'Token generati: n/a',
    'Velocità: n/a',
    'Errori runtime recenti:',
    'nessuno',
  ].join('\n'));
});

test('after a streamed turn and a failure the report shows the figures and the redacted error', async () => {
  const { diagnostics, state, clock } = diagnosticsOn();
  state.runtime = {
    mode: 'llama',
    status: 'ready',
    endpoint: 'http://127.0.0.1:18080',
    model: { id: 'velt-knowledge-1', name: '/home/ada/.local/share/velt/Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf', sizeBytes: 2_500_000_000 },
  };
  diagnostics.recordGeneration({ startedAt: 1000, firstTokenAt: 1420.4, completedAt: 3999.6, generatedTokens: 57, tokensPerSecond: 21.456 });
  diagnostics.recordRuntimeError(new RuntimeError('RUNTIME_LOADING', 'Modello in caricamento da /home/ada/m.gguf', { httpStatus: 503 }));
  clock.t += 1000;
  diagnostics.recordRuntimeError(new Error('guasto'));
  const text = toText(await diagnostics.collect());
  assert.equal(text, [
    ...NATIVE_LINUX_LINES,
    'Runtime: llama',
    'Endpoint: http://127.0.0.1:18080',
    'Stato runtime: ready',
    'Modello: Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf',
    'Dimensione modello: 2.33 GiB',
    'Quantizzazione: Q4_K_M (inferred)',
    'Context window configurata: 4096',
    'Ultimo TTFT: 420 ms',
    'Durata ultima generazione: 3000 ms',
    'Token generati: 57',
    'Velocità: 21.46 tok/s',
    'Errori runtime recenti:',
    '2026-12-16T15:20:01.005Z · RUNTIME_ERROR · guasto',
    '2026-12-16T15:20:00.005Z · RUNTIME_LOADING · HTTP 503 · Modello in caricamento da [path]',
  ].join('\n'));
});

test('a browser without native facts shows the estimated memory and no processor count', async () => {
  const browser = { os: 'linux', osVersion: null, architecture: '', totalMemory: 8 * GIB, availableMemory: null, memoryEstimated: true, cpuModel: null, cpuCount: 0 };
  const { diagnostics } = diagnosticsOn({ system: browser });
  const lines = toText(await diagnostics.collect()).split('\n');
  assert.deepEqual(lines.slice(0, 6), [
    'Velt 0.9.9-beta.1 BETA',
    'OS: linux',
    'Architettura: unknown',
    'RAM totale: 8.00 GiB (stima browser)',
    'RAM disponibile: n/a',
    'CPU: n/a',
  ]);
  assert.deepEqual(lines.slice(6, 9), ['Runtime: unknown', 'Endpoint: n/a', 'Stato runtime: unknown']);
});

test('a fixed answer gives no TTFT but a duration; missing figures become null', async () => {
  const { diagnostics } = diagnosticsOn();
  diagnostics.recordGeneration({ startedAt: 500, firstTokenAt: null, completedAt: 612.5, generatedTokens: undefined, tokensPerSecond: Number.NaN });
  const report = await diagnostics.collect();
  assert.deepEqual(
    [report.lastTTFT, report.lastDuration, report.lastGeneratedTokens, report.lastTokensPerSecond],
    [null, 112.5, null, null],
  );
  assert.deepEqual(toText(report).split('\n').slice(13, 17), [
    'Ultimo TTFT: n/a',
    'Durata ultima generazione: 113 ms',
    'Token generati: n/a',
    'Velocità: n/a',
  ]);
});

test('the ring keeps the five newest errors, newest first, and the report holds copies', async () => {
  const { diagnostics, clock } = diagnosticsOn();
  for (let n = 1; n <= 6; n += 1) {
    diagnostics.recordRuntimeError(new RuntimeError('RUNTIME_TIMEOUT', `errore ${n}`, { httpStatus: n === 6 ? Number.NaN : 500 + n }));
    clock.t += 1;
  }
  const report = await diagnostics.collect();
  assert.deepEqual(report.recentRuntimeErrors.map((e) => e.message), ['errore 6', 'errore 5', 'errore 4', 'errore 3', 'errore 2']);
  assert.deepEqual(report.recentRuntimeErrors.map((e) => e.httpStatus), [null, 505, 504, 503, 502]);
  assert.equal(toText(report).split('\n')[18], '2026-12-16T15:20:00.010Z · RUNTIME_TIMEOUT · errore 6');
  report.recentRuntimeErrors[0].message = 'cambiato';
  assert.equal((await diagnostics.collect()).recentRuntimeErrors[0].message, 'errore 6');
});
