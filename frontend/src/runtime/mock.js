// MockRuntime: a development runtime, used only when the page address asks for it. It streams a
// canned Italian answer chosen from the request's directives in pieces of one or two runs of
// characters, 22 ms apart, and reports no metrics.
import { systemTimers } from './transport.js';

export const MOCK_PIECE_DELAY_MS = 22;

// The abort error of the mock's waits.
export function createAbortError() {
  return new DOMException('Richiesta annullata', 'AbortError');
}

// Resolves after `ms`; rejects at once when the signal is already aborted, or when it fires first
// (the timer is then cleared).
export function abortableDelay(ms, signal, timers = systemTimers) {
  return new Promise((resolve, reject) => {
    if (signal && signal.aborted) {
      reject(createAbortError());
      return;
    }
    const onAbort = () => {
      timers.clearTimeout(timer);
      reject(createAbortError());
    };
    const timer = timers.setTimeout(() => {
      if (signal) signal.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    if (signal) signal.addEventListener('abort', onAbort, { once: true });
  });
}

// Alternating runs of white space and of other characters.
export function splitRuns(text) {
  return text.match(/\s+|\S+/g) ?? [];
}

function modelOf(activeModel) {
  return { id: activeModel?.id ?? '', name: activeModel?.name ?? '' };
}

function jsonAnswer(strict, sourceCount, modelId) {
  const body = JSON.stringify({ status: 'success', mode: strict ? 'strict' : 'standard', source_count: sourceCount, model: modelId }, null, 2);
  return '```json\n' + body + '\n```';
}

function tableAnswer(strict, sourceCount, modelName) {
  return [
    '| Campo | Valore |',
    '|---|---|',
    `| Modalità | ${strict ? 'Strict' : 'Standard'} |`,
    `| Modello | ${modelName} |`,
    `| Fonti richieste | ${sourceCount === 0 ? 'Nessuna fonte esplicita' : sourceCount} |`,
    '| Runtime | Mock locale |',
  ].join('\n');
}

// The canned answer: the first case that applies.
export function buildMockAnswer(context, evidence, activeModel) {
  const directives = context?.directives ?? {};
  const sourceCount = Array.isArray(context?.requestedSources) ? context.requestedSources.length : 0;
  const hasEvidence = Array.isArray(evidence) && evidence.length > 0;
  const model = modelOf(activeModel);
  const paragraphs = (...texts) => texts.join('\n\n');
  if (directives.verify) {
    return paragraphs(
      '### Verifica',
      '**Supportato dalle evidenze disponibili.**',
      'Il documento demo indica una penale pari al **10% del valore del contratto** e una notifica entro **30 giorni**.',
      "La verifica riguarda esclusivamente l'estratto documentale mostrato nella traccia.",
    );
  }
  if (directives.json) return jsonAnswer(directives.strict === true, sourceCount, model.id);
  if (directives.table) return tableAnswer(directives.strict === true, sourceCount, model.name);
  if (hasEvidence) {
    return paragraphs(
      'Secondo il documento demo recuperato, in caso di inadempienza la parte lesa ha diritto a un risarcimento ' +
        'pari al **10% del valore del contratto**, previa notifica entro **30 giorni**.',
      "L'estratto utilizzato è disponibile nella traccia e può essere aperto nel visualizzatore documentale.",
    );
  }
  if (sourceCount > 0) {
    return paragraphs(
      "La fonte Knowledge richiesta è stata riconosciuta dall'interfaccia.",
      'In questa fase del prototipo il retrieval reale della cartella non è ancora collegato al filesystem o al ' +
        'Vector DB, quindi non genero un contenuto documentale simulato per quella fonte.',
    );
  }
  return paragraphs(
    'Richiesta ricevuta.',
    `L'interfaccia ha preparato il contesto per **${model.name}**. In questa versione il runtime reale non è ancora ` +
      'collegato: la risposta serve a verificare il flusso UI, il Context Builder e lo streaming asincrono.',
    'Puoi selezionare **@Archivio_Locale** per provare il flusso documentale con estratto, citazione e Document Viewer.',
  );
}

// `getActiveModel()` gives the state's `activeModel` at the time of the call; `random()` a number
// in [0, 1).
export function createMockRuntime({ getActiveModel, random = Math.random, timers = systemTimers }) {
  async function* stream(context, evidence, options = {}) {
    const { signal } = options;
    if (signal && signal.aborted) throw signal.reason;
    const runs = splitRuns(buildMockAnswer(context, evidence, getActiveModel()));
    let next = 0;
    while (next < runs.length) {
      const take = Math.min(random() < 0.5 ? 1 : 2, runs.length - next);
      const piece = runs.slice(next, next + take).join('');
      next += take;
      await abortableDelay(MOCK_PIECE_DELAY_MS, signal, timers);
      if (signal && signal.aborted) throw signal.reason;
      yield piece;
    }
  }

  return {
    async health() {
      return { status: 'ready', runtime: 'mock' };
    },
    async getModelInfo() {
      const model = modelOf(getActiveModel());
      return {
        id: model.id,
        name: model.name,
        ownedBy: 'Velt-mock',
        sizeBytes: null,
        parameterCount: null,
        trainingContext: null,
        rawMeta: null,
      };
    },
    stream,
  };
}
