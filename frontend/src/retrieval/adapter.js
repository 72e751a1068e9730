// The Retrieval Adapter: the knowledge sources a request may read, the chunks that answer its
// clean text best (at most five), and the passage of each that the answer shows.
//
// Reads from the state: `knowledge` (id, active, status). `getMode` is the runtime's mode; in
// mock mode the demo snippet stands in for every knowledge folder.
import { DEMO_SNIPPET } from './documents.js';
import { queryOf, scoreChunks } from './score.js';

export const RESULT_LIMIT = 5;
const HIGHLIGHT_BEFORE = 120;
const HIGHLIGHT_AFTER = 220;
const HIGHLIGHT_FALLBACK = 320;

function isSearchable(source) {
  return source.active === true && source.status === 'ready';
}

// The source ids of the requested entries, in request order, each once: an available archive
// entry stands for every active, ready source in knowledge-list order, another available entry
// for its own source.
export function scopeSourceIds(requestedSources, knowledge) {
  const ids = new Set();
  for (const entry of requestedSources) {
    if (!entry.available) continue;
    if (entry.special) {
      for (const source of knowledge) if (isSearchable(source)) ids.add(source.id);
    } else {
      ids.add(entry.knowledgeId);
    }
  }
  return [...ids];
}

// The passage around the first query word (accents kept, in query order) found in the chunk,
// else the chunk's beginning.
export function highlightWindow(text, query) {
  const words = String(query).toLowerCase().match(/[a-z0-9\u00e0-\u00ff]{2,}/g) ?? [];
  const lower = text.toLowerCase();
  for (const word of words) {
    const at = lower.indexOf(word);
    if (at !== -1) return text.slice(Math.max(0, at - HIGHLIGHT_BEFORE), at + HIGHLIGHT_AFTER).trim();
  }
  return text.slice(0, HIGHLIGHT_FALLBACK).trim();
}

// At most RESULT_LIMIT hits of a ranking (best first; each hit has `chunk`). For a comparison the
// best hit of each document comes first, then the best of the rest.
export function selectHits(ranking, compare) {
  if (!compare) return ranking.slice(0, RESULT_LIMIT);
  const taken = new Set();
  const documents = new Set();
  for (const hit of ranking) {
    if (taken.size === RESULT_LIMIT) break;
    if (documents.has(hit.chunk.docId)) continue;
    documents.add(hit.chunk.docId);
    taken.add(hit);
  }
  for (const hit of ranking) {
    if (taken.size === RESULT_LIMIT) break;
    taken.add(hit);
  }
  return [...taken];
}

// Ranking order: higher score first, then store order (scope, then chunk position).
function ranksBefore(a, b) {
  return a.halves !== b.halves ? a.halves > b.halves : a.scope !== b.scope ? a.scope < b.scope : a.position < b.position;
}

function insertRanked(list, hit, limit) {
  let at = list.length;
  while (at > 0 && ranksBefore(hit, list[at - 1])) at -= 1;
  if (at >= limit) return;
  list.splice(at, 0, hit);
  if (list.length > limit) list.pop();
}

// The head of the ranking of every chunk of `indexes` that selectHits needs: the best
// RESULT_LIMIT hits and, for a comparison, the best hit of each document, best first.
export function rankHead(indexes, query, compare) {
  const head = [];
  const bestOfDocument = new Map();
  indexes.forEach((index, scope) => {
    const best = compare ? new Array(index.distinctIds.length).fill(null) : null;
    scoreChunks(index, query, (position, halves) => {
      const hit = { scope, position, halves, index };
      if (head.length < RESULT_LIMIT || ranksBefore(hit, head[head.length - 1])) insertRanked(head, hit, RESULT_LIMIT);
      if (best === null) return;
      const ordinal = index.documentOrdinals[index.chunkDocument[position]];
      if (best[ordinal] === null || halves > best[ordinal].halves) best[ordinal] = hit;
    });
    best?.forEach((hit, ordinal) => {
      if (hit === null) return;
      const id = index.distinctIds[ordinal];
      const known = bestOfDocument.get(id);
      if (known === undefined || hit.halves > known.halves) bestOfDocument.set(id, hit);
    });
  });
  const ranking = [...new Set([...head, ...bestOfDocument.values()])].sort((a, b) => (ranksBefore(a, b) ? -1 : 1));
  return ranking.map((hit) => ({ chunk: hit.index.chunks[hit.position], score: hit.halves / 2 }));
}

function evidenceItem({ chunk, score }, cleanText) {
  return {
    sourceId: chunk.sourceId,
    score,
    snippet: {
      docId: chunk.docId,
      chunkId: chunk.chunkId,
      docName: chunk.docName,
      page: null,
      text: chunk.text,
      highlight: highlightWindow(chunk.text, cleanText),
    },
  };
}

export function createRetrievalAdapter({ store, state, getMode }) {
  function mockResult(requestedSources) {
    const archive = requestedSources.some((entry) => entry.special && entry.available);
    return archive ? [{ snippet: { ...DEMO_SNIPPET } }] : [];
  }

  function rank(context) {
    const requested = context.requestedSources ?? [];
    if (getMode() === 'mock') return mockResult(requested);
    const knowledge = Array.isArray(state.knowledge) ? state.knowledge : [];
    const indexes = store.searchIndexes(scopeSourceIds(requested, knowledge));
    const cleanText = context.directives.cleanText;
    const query = queryOf(cleanText);
    if (indexes.length === 0 || query.terms.length === 0) return [];
    const hits = selectHits(rankHead(indexes, query, context.directives.compare), context.directives.compare);
    return hits.map((hit) => evidenceItem(hit, cleanText));
  }

  // Resolves to the evidence list; rejects with the signal's reason when it was aborted before
  // the search began or by the time it ended.
  async function search(context, { signal } = {}) {
    signal?.throwIfAborted();
    const evidence = rank(context);
    signal?.throwIfAborted();
    return evidence;
  }

  return { search };
}
