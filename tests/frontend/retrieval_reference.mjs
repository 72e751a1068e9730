// The plain form of the retrieval score, written straight from its definition: substring scans of
// each chunk's search text, a stable sort of every scored chunk, then the selection. The indexed
// search must give exactly its results; tests and the benchmark compare the two.
import { chunkText, normalizeForSearch } from '../../frontend/src/retrieval/text.js';
import { buildIndexedDocument } from '../../frontend/src/retrieval/documents.js';

// Chunk records as the plain form keeps them: the search texts stored as strings. `documents`,
// when given, receives the documents by id, as a store keeps them.
export function plainChunks(source, entries, documents = null) {
  const chunks = [];
  for (const entry of entries) {
    const document = buildIndexedDocument(source, entry);
    if (!document.fullText) continue;
    documents?.set(document.id, document);
    const normalizedDocName = normalizeForSearch(document.title);
    chunkText(document.fullText).forEach((text, k) => {
      chunks.push({
        docId: document.id,
        chunkId: `${document.id}-chunk-${k + 1}`,
        text,
        normalizedText: normalizeForSearch(text),
        normalizedDocName,
      });
    });
  }
  return chunks;
}

function occurrences(text, term) {
  let count = 0;
  for (let at = text.indexOf(term); at !== -1; at = text.indexOf(term, at + term.length)) count += 1;
  return count;
}

export function plainScore(chunk, phrase, terms) {
  let score = 0;
  if (phrase.length >= 4 && chunk.normalizedText.includes(phrase)) score += 8;
  for (const term of terms) {
    const count = occurrences(chunk.normalizedText, term);
    if (count >= 1) score += 2 + 0.5 * Math.min(count - 1, 3);
    if (chunk.normalizedDocName.includes(term)) score += 1.5;
  }
  return score;
}

// Every chunk with a score above 0, best first, equal scores in store order.
export function plainRanking(chunks, cleanText) {
  const phrase = normalizeForSearch(cleanText);
  const terms = [...new Set(phrase.split(' '))].filter((word) => word.length >= 2);
  if (terms.length === 0) return [];
  return chunks
    .map((chunk) => ({ chunk, score: plainScore(chunk, phrase, terms) }))
    .filter((hit) => hit.score > 0)
    .sort((a, b) => b.score - a.score);
}

// [{chunkId, score}] of the at most five chunks chosen for `cleanText` among `chunks` (in store
// order); with `compare` the best chunk of each document first.
export function plainSearch(chunks, cleanText, compare = false) {
  const ranked = plainRanking(chunks, cleanText);
  let chosen = ranked.slice(0, 5);
  if (compare) {
    chosen = [];
    const documents = new Set();
    for (const hit of ranked) {
      if (chosen.length < 5 && !documents.has(hit.chunk.docId)) {
        documents.add(hit.chunk.docId);
        chosen.push(hit);
      }
    }
    for (const hit of ranked) {
      if (chosen.length < 5 && !chosen.includes(hit)) chosen.push(hit);
    }
  }
  return chosen.map((hit) => ({ chunkId: hit.chunk.chunkId, score: hit.score }));
}
