// The beta diagnostics: the last generation's figures, the ring of the newest runtime errors and
// the plain-text report a tester copies. Everything lives in memory only. Error messages are kept
// with their file paths replaced and cut, so the report holds no path of the user's.
import { APP_CHANNEL, APP_VERSION } from '../constants.js';

export const ERROR_RING_SIZE = 5;
export const MESSAGE_LIMIT = 240;

const PATH = '[path]';
// Order matters: a file URL and the Windows forms go first, so the bare-slash rule only sees what
// they left.
const FILE_URL = /file:\/\/\/[^\s"'<>]+/gi;
const DRIVE_PATH = /\b[A-Za-z]:\\[^\s"'<>]+/g;
const NETWORK_PATH = /\\\\[^\\\s"'<>]+\\[^\s"'<>]+/g;
const ABSOLUTE_PATH = /(^|[\s"'([{])\/(?!\/)[^\s"'<>)}\]]+/g;
const QUANTIZATION = /\b(?:IQ|Q)\d(?:_[A-Za-z0-9]+)+\b/i;

function finiteOrNull(value) {
  return Number.isFinite(value) ? value : null;
}

function difference(later, earlier) {
  return Number.isFinite(later) && Number.isFinite(earlier) ? later - earlier : null;
}

function isText(value) {
  return typeof value === 'string';
}

function nonEmpty(value) {
  return isText(value) && value !== '';
}

// The message of an error with every file path replaced by "[path]", at most 240 characters.
export function redactMessage(error) {
  let text = error && nonEmpty(error.message) ? error.message : String(error ?? '');
  if (text === '') text = 'Errore runtime';
  return text
    .replace(FILE_URL, PATH)
    .replace(DRIVE_PATH, PATH)
    .replace(NETWORK_PATH, PATH)
    .replace(ABSOLUTE_PATH, `$1${PATH}`)
    .slice(0, MESSAGE_LIMIT);
}

// "Q4_K_M (inferred)" from a model name that carries its quantization, else "unknown".
export function inferQuantization(modelName) {
  const match = isText(modelName) ? modelName.match(QUANTIZATION) : null;
  return match ? `${match[0].toUpperCase()} (inferred)` : 'unknown';
}

function lastSegment(name) {
  const segments = name.split(/[/\\]/).filter((segment) => segment !== '');
  return segments.length > 0 ? segments[segments.length - 1] : name;
}

// The model's name for the report: the runtime model's name, else its id, else the picker's.
export function reportModelName(runtimeModel, activeModel) {
  const candidates = [runtimeModel?.name, runtimeModel?.id, activeModel?.name];
  const name = candidates.find(nonEmpty);
  return name === undefined ? 'n/a' : lastSegment(name);
}

export function formatMemory(bytes) {
  if (!Number.isFinite(bytes) || bytes <= 0) return 'n/a';
  const gib = bytes / (1024 * 1024 * 1024);
  return `${gib >= 10 ? gib.toFixed(1) : gib.toFixed(2)} GiB`;
}

export function formatMs(value) {
  return Number.isFinite(value) ? `${Math.round(value)} ms` : 'n/a';
}

export function formatSpeed(value) {
  return Number.isFinite(value) ? `${value.toFixed(2)} tok/s` : 'n/a';
}

function errorLine(entry) {
  const http = typeof entry.httpStatus === 'number' && entry.httpStatus !== 0 ? ` · HTTP ${entry.httpStatus}` : '';
  return `${entry.timestamp} · ${entry.code}${http} · ${entry.message}`;
}

// The report as plain text: one fact a line, no line feed at the end.
export function toText(report) {
  const cpuCount = typeof report.cpuCount === 'number' && report.cpuCount !== 0 ? ` · ${report.cpuCount} logical CPU` : '';
  const errors = report.recentRuntimeErrors.length === 0 ? ['nessuno'] : report.recentRuntimeErrors.map(errorLine);
  return [
    `Velt ${report.appVersion} ${report.appChannel}`,
    `OS: ${report.os}${nonEmpty(report.osVersion) ? ` ${report.osVersion}` : ''}`,
    `Architettura: ${nonEmpty(report.architecture) ? report.architecture : 'unknown'}`,
    `RAM totale: ${formatMemory(report.totalMemory)}${report.memoryEstimated === true ? ' (stima browser)' : ''}`,
    `RAM disponibile: ${formatMemory(report.availableMemory)}`,
    `CPU: ${nonEmpty(report.cpuModel) ? report.cpuModel : 'n/a'}${cpuCount}`,
    `Runtime: ${report.runtime}`,
    `Endpoint: ${report.runtimeEndpoint}`,
    `Stato runtime: ${report.runtimeStatus}`,
    `Modello: ${report.model}`,
    `Dimensione modello: ${formatMemory(report.modelSize)}`,
    `Quantizzazione: ${report.quantization}`,
    `Context window configurata: ${report.contextWindow}`,
    `Ultimo TTFT: ${formatMs(report.lastTTFT)}`,
    `Durata ultima generazione: ${formatMs(report.lastDuration)}`,
    `Token generati: ${Number.isFinite(report.lastGeneratedTokens) ? report.lastGeneratedTokens : 'n/a'}`,
    `Velocità: ${formatSpeed(report.lastTokensPerSecond)}`,
    'Errori runtime recenti:',
    ...errors,
  ].join('\n');
}

// The diagnostics of one page. `getSystemInfo` gives the system facts record (the native bridge's),
// `getState` the page state (its `runtime` and `activeModel`), `getContextWindow` the
// configured context window, `now` the clock in ms since the epoch.
export function createBetaDiagnostics({ getSystemInfo, getState, getContextWindow, now }) {
  let lastGeneration = { ttftMs: null, durationMs: null, generatedTokens: null, tokensPerSecond: null };
  let ring = [];

  function recordGeneration({ startedAt, firstTokenAt, completedAt, generatedTokens, tokensPerSecond } = {}) {
    lastGeneration = {
      ttftMs: difference(firstTokenAt, startedAt),
      durationMs: difference(completedAt, startedAt),
      generatedTokens: finiteOrNull(generatedTokens),
      tokensPerSecond: finiteOrNull(tokensPerSecond),
    };
  }

  function recordRuntimeError(error) {
    const entry = {
      timestamp: new Date(now()).toISOString(),
      code: error && isText(error.code) ? error.code : 'RUNTIME_ERROR',
      message: redactMessage(error),
      httpStatus: error && Number.isFinite(error.httpStatus) ? error.httpStatus : null,
    };
    ring = [entry, ...ring].slice(0, ERROR_RING_SIZE);
  }

  async function collect() {
    const system = await getSystemInfo();
    const { runtime = {}, activeModel } = getState();
    const model = reportModelName(runtime.model, activeModel);
    return {
      appVersion: APP_VERSION,
      appChannel: APP_CHANNEL,
      os: system.os,
      osVersion: system.osVersion,
      architecture: system.architecture,
      totalMemory: system.totalMemory,
      availableMemory: system.availableMemory,
      memoryEstimated: system.memoryEstimated,
      cpuModel: system.cpuModel,
      cpuCount: system.cpuCount,
      runtime: nonEmpty(runtime.mode) ? runtime.mode : 'unknown',
      runtimeEndpoint: nonEmpty(runtime.endpoint) ? runtime.endpoint : 'n/a',
      runtimeStatus: nonEmpty(runtime.status) ? runtime.status : 'unknown',
      model,
      modelSize: finiteOrNull(runtime.model?.sizeBytes),
      quantization: inferQuantization(model),
      contextWindow: getContextWindow(),
      lastTTFT: lastGeneration.ttftMs,
      lastDuration: lastGeneration.durationMs,
      lastGeneratedTokens: lastGeneration.generatedTokens,
      lastTokensPerSecond: lastGeneration.tokensPerSecond,
      recentRuntimeErrors: ring.map((entry) => ({ ...entry })),
    };
  }

  return { recordGeneration, recordRuntimeError, collect, toText };
}
