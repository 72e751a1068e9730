// The score of a knowledge source's chunks for a query, read from its index (source-index.js)
// and equal to the substring score of each chunk's search text.
//
// Why: a term holds no blank, so each of its occurrences lies inside one word, and its
// non-overlapping count over the text is the sum, over the text's words, of its non-overlapping
// count inside the word. Those counts are found by scanning the vocabulary string once per term,
// and spread to chunks through the postings. A phrase of several words occurs exactly where a word
// ending with its first word is followed by its middle words and then by a word starting with its
// last one; that is checked on the word ids of the chunks that hold all of its words.
import { normalizeForSearch } from './text.js';
import { COUNT_CAP, POSTING_COUNT, POSTING_SHIFT, RARE } from './source-index.js';

export const PHRASE_MIN_LENGTH = 4;
export const TERM_MIN_LENGTH = 2;

// The phrase and the terms of a query text: the phrase is its search form, the terms its distinct
// words of at least TERM_MIN_LENGTH characters in order of first appearance.
export function queryOf(cleanText) {
  const phrase = normalizeForSearch(cleanText ?? '');
  const terms = phrase ? [...new Set(phrase.split(' '))].filter((word) => word.length >= TERM_MIN_LENGTH) : [];
  return { phrase, terms };
}

// Per chunk, the count of `term` capped at COUNT_CAP.
function termCounts(index, term) {
  const counts = new Uint8Array(index.chunks.length);
  const { vocabulary, postings, postingStart, wordStart } = index;
  let at = vocabulary.indexOf(term);
  while (at !== -1) {
    const word = index.wordAt(at);
    let inWord = 0;
    for (; at !== -1 && at < wordStart[word + 1]; at = vocabulary.indexOf(term, at + term.length)) inWord += 1;
    const weight = Math.min(inWord, COUNT_CAP);
    for (let e = postingStart[word]; e < postingStart[word + 1]; e += 1) {
      const posting = postings[e];
      const position = posting >>> POSTING_SHIFT;
      const sum = counts[position] + weight * (posting & POSTING_COUNT);
      counts[position] = sum > COUNT_CAP ? COUNT_CAP : sum;
    }
  }
  return counts;
}

// Per chunk, whether the phrase of several `words` occurs in its search text. Only chunks that
// hold every term of the phrase and every middle word are read: at the occurrences of the middle
// word found in the fewest chunks when there is one, else whole.
function phraseFlags(index, words, terms, counts) {
  const chunkCount = index.chunks.length;
  const found = new Uint8Array(chunkCount);
  const middle = words.slice(1, -1).map((word) => index.exactWord(word));
  if (middle.includes(-1)) return found;
  const candidate = new Uint8Array(chunkCount).fill(1);
  for (const word of words) {
    if (word.length < TERM_MIN_LENGTH) continue;
    const termCount = counts[terms.indexOf(word)];
    for (let c = 0; c < chunkCount; c += 1) if (termCount[c] === 0) candidate[c] = 0;
  }
  for (const word of new Set(middle)) {
    const holds = new Uint8Array(chunkCount);
    for (let e = index.postingStart[word]; e < index.postingStart[word + 1]; e += 1) holds[index.postings[e] >>> POSTING_SHIFT] = 1;
    for (let c = 0; c < chunkCount; c += 1) candidate[c] &= holds[c];
  }
  const [first, last] = [words[0], words[words.length - 1]];
  const ends = new Uint8Array(index.wordCount);
  const starts = new Uint8Array(index.wordCount);
  const match = {
    span: words.length,
    middle,
    endsWithFirst: (id) => (ends[id] ||= index.word(id).endsWith(first) ? 1 : 2) === 1,
    startsWithLast: (id) => (starts[id] ||= index.word(id).startsWith(last) ? 1 : 2) === 1,
  };
  const anchor = middle.reduce(
    (best, word, m) => (best === -1 || postingCount(index, word) < postingCount(index, middle[best]) ? m : best),
    -1,
  );
  if (anchor !== -1 && middle[anchor] < RARE) phraseFromAnchor(index, match, anchor, candidate, found);
  else phraseByScan(index, match, candidate, found);
  return found;
}

function postingCount(index, word) {
  return index.postingStart[word + 1] - index.postingStart[word];
}

// In each candidate chunk, each occurrence of one middle word fixes where the phrase would start.
// The occurrences are found by the typed array's own search; one found past a chunk is kept for
// the chunks after it, so the tokens are searched once at most.
function phraseFromAnchor(index, { span, middle, endsWithFirst, startsWithLast }, anchor, candidate, found) {
  const { tokens, tokenStart } = index;
  const word = middle[anchor];
  let hit = -1;
  for (let position = 0; position < candidate.length; position += 1) {
    if (candidate[position] === 0) continue;
    const from = tokenStart[position] + 1 + anchor;
    const to = tokenStart[position + 1] - span + 2 + anchor;
    if (hit < from) hit = tokens.indexOf(word, from);
    if (hit === -1) return;
    for (; hit !== -1 && hit < to; hit = tokens.indexOf(word, hit + 1)) {
      const start = hit - 1 - anchor;
      let m = 0;
      while (m < middle.length && index.idAt(position, start + 1 + m) === middle[m]) m += 1;
      if (m === middle.length && endsWithFirst(index.idAt(position, start)) && startsWithLast(index.idAt(position, start + span - 1))) {
        found[position] = 1;
        break;
      }
    }
  }
}

function phraseByScan(index, { span, middle, endsWithFirst, startsWithLast }, candidate, found) {
  const ids = new Uint32Array(index.longestChunk);
  for (let position = 0; position < candidate.length; position += 1) {
    if (candidate[position] === 0) continue;
    const stop = index.idsOf(position, ids) - span;
    for (let i = 0; i <= stop; i += 1) {
      let m = 0;
      while (m < middle.length && ids[i + 1 + m] === middle[m]) m += 1;
      if (m === middle.length && endsWithFirst(ids[i]) && startsWithLast(ids[i + span - 1])) {
        found[position] = 1;
        break;
      }
    }
  }
}

// What scoring `index` for a query needs, worked out once per search: per term the capped count
// in every chunk, per chunk whether the phrase occurs, per document entry twice its name bonus.
export function prepareQuery(index, { phrase, terms }) {
  const counts = terms.map((term) => termCounts(index, term));
  const words = phrase.split(' ');
  let phraseFound = null;
  if (phrase.length >= PHRASE_MIN_LENGTH) {
    phraseFound = words.length === 1 ? counts[terms.indexOf(phrase)] : phraseFlags(index, words, terms, counts);
  }
  const names = Int32Array.from(index.documentNames, (name) => 3 * terms.filter((term) => name.includes(term)).length);
  return { counts, phraseFound, names };
}

// Twice the score of the chunk at `position`, so that it is a whole number:
//   phrase of at least 4 characters found: 8; each term found c times: 2 + 0.5 * min(c - 1, 3);
//   each term inside the document's name: 1.5.
export function scoreChunk(index, position, prepared) {
  let halves = prepared.names[index.chunkDocument[position]];
  if (prepared.phraseFound !== null && prepared.phraseFound[position] !== 0) halves += 16;
  for (const counts of prepared.counts) {
    if (counts[position] !== 0) halves += 3 + counts[position];
  }
  return halves;
}

// Calls `visit(position, halves)` for every chunk of `index`, in chunk order, whose score is
// above 0.
export function scoreChunks(index, query, visit) {
  if (query.terms.length === 0 || index.chunks.length === 0) return;
  const prepared = prepareQuery(index, query);
  for (let position = 0; position < index.chunks.length; position += 1) {
    const halves = scoreChunk(index, position, prepared);
    if (halves > 0) visit(position, halves);
  }
}
