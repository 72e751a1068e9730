// The ResponseRouter: writes a request's trace and citations and decides whether it gets one of
// the fixed answers, without calling the model ("deterministic"), or goes to the runtime
// ("generate").
//
// `getMode` is the runtime's mode; it names the runtime in the routing entry.

const DETERMINISTIC_ROUTE = 'Risposta deterministica · runtime non invocato';

const FLAG_ENTRIES = [
  ['strict', '[POLICY]', 'STRICT'],
  ['requestSources', '[SOURCE]', 'Provenienza richiesta'],
  ['compare', '[PIPELINE]', 'Confronto analitico'],
  ['verify', '[PIPELINE]', 'Verifica documentale'],
  ['json', '[FORMAT]', 'JSON'],
  ['table', '[FORMAT]', 'Tabella Markdown'],
];

function unavailableIds(context) {
  return (context.requestedSources ?? []).filter((entry) => !entry.available).map((entry) => entry.id);
}

// Every list keeps its duplicates: a source named twice is listed twice.
export function routeTrace(context, evidence) {
  const { directives } = context;
  const requested = (context.requestedSources ?? []).map((entry) => entry.id);
  const unknown = context.unknownSources ?? [];
  const unavailable = unavailableIds(context);
  const trace = FLAG_ENTRIES.filter(([flag]) => directives[flag]).map(([, label, value]) => ({ label, value }));
  if (requested.length > 0) trace.push({ label: '[SCOPE]', value: requested.join(', ') });
  if (unknown.length > 0) trace.push({ label: '[SCOPE]', value: `Fonte sconosciuta: ${unknown.join(', ')}` });
  if (unavailable.length > 0) trace.push({ label: '[SCOPE]', value: `Fonte non disponibile: ${unavailable.join(', ')}` });
  if (evidence.length > 0) {
    trace.push({ label: '[RETRIEVAL]', value: `${evidence.length} evidenza/e recuperata/e` }, ...evidence);
  } else if (requested.length > 0 || directives.strict || directives.requestSources || directives.verify || directives.compare) {
    trace.push({ label: '[RETRIEVAL]', value: 'Nessuna evidenza recuperata' });
  }
  return trace;
}

function textOr(value, fallback) {
  return typeof value === 'string' && value !== '' ? value : fallback;
}

// The citation of an evidence item, or null when its snippet names no document.
export function toCitation(item) {
  const snippet = item?.snippet;
  if (!snippet || !snippet.docId) return null;
  const page = Number.isFinite(snippet.page) ? snippet.page : null;
  const name = textOr(snippet.docName, '');
  return {
    label: name ? (page === null ? name : `${name} · Pagina ${page}`) : 'Fonte documentale',
    docName: name,
    docId: snippet.docId,
    chunkId: textOr(snippet.chunkId, ''),
    page,
    highlight: textOr(snippet.highlight, textOr(snippet.text, '')),
  };
}

// The first citation of each document, in evidence order.
export function citationsOf(evidence) {
  const seen = new Set();
  const citations = [];
  for (const item of evidence) {
    const citation = toCitation(item);
    if (citation === null || seen.has(citation.docId)) continue;
    seen.add(citation.docId);
    citations.push(citation);
  }
  return citations;
}

// The fixed answer of the first rule that applies, or null.
export function deterministicAnswer(context, evidence) {
  const { directives } = context;
  const unknown = context.unknownSources ?? [];
  const unavailable = unavailableIds(context);
  const documents = new Set(evidence.map((item) => item?.snippet?.docId).filter(Boolean)).size;
  if (unknown.length > 0) return `Fonte richiesta non disponibile: ${unknown.join(', ')}.`;
  if (unavailable.length > 0) return `Fonte richiesta non pronta o non disponibile: ${unavailable.join(', ')}.`;
  if (directives.json && directives.table) return 'Formato ambiguo: usa un solo vincolo tra #json e #tabella.';
  if (directives.strict && evidence.length === 0) return 'Informazione non disponibile nelle fonti documentali selezionate.';
  if (directives.compare && documents < 2) {
    return 'Confronto non eseguibile con rigore: sono necessari almeno due documenti distinti con evidenze recuperate.';
  }
  if (directives.verify && evidence.length === 0) {
    return 'Verifica non eseguibile: non sono disponibili evidenze documentali sufficienti.';
  }
  if (directives.requestSources && evidence.length === 0) {
    return 'Nessuna fonte documentale è stata recuperata per questa richiesta.';
  }
  return null;
}

export function createResponseRouter({ getMode }) {
  // Throws the signal's reason when it was aborted.
  function prepare(context, evidence, { signal } = {}) {
    signal?.throwIfAborted();
    const items = Array.isArray(evidence) ? evidence : [];
    const trace = routeTrace(context, items);
    const citations = citationsOf(items);
    const citation = citations[0] ?? null;
    const answer = deterministicAnswer(context, items);
    if (answer !== null) {
      trace.push({ label: '[ROUTING]', value: DETERMINISTIC_ROUTE });
      return { decision: 'deterministic', deterministicResponse: answer, trace, citation, citations };
    }
    trace.push({ label: '[ROUTING]', value: getMode() === 'mock' ? 'Mock runtime' : 'llama-server' });
    return { decision: 'generate', deterministicResponse: null, trace, citation, citations };
  }

  return { prepare };
}
