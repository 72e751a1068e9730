// The search form of one knowledge source, and the score of its chunks for a query.
//
// A chunk's search text (`normalizeForSearch` of its text) is words of a-z0-9 separated by single
// blanks. The index keeps it as a sequence of word ids over the source's own vocabulary instead of
// as a string: the text is rebuilt exactly from the ids on demand, and a query is answered with
// one pass over the ids instead of one substring scan of every text per term.
//
// Why the scores are the substring scores: a term holds no blank, so each of its occurrences lies
// inside one word, and its non-overlapping count over the text is the sum of its counts inside
// each word. Those counts are found once per vocabulary word by scanning the vocabulary, written
// as one string "\nw0\nw1\n...\n". A phrase of several words occurs exactly where a word ending
// with its first word is followed by its middle words and then by a word starting with its last.
import { normalizeForSearch } from './text.js';

export const PHRASE_MIN_LENGTH = 4;
export const TERM_MIN_LENGTH = 2;
// Counts above this add nothing to a score (2 + 0.5 for each of at most three further hits).
const COUNT_CAP = 4;
const ENDS_WITH_FIRST = 1;
const STARTS_WITH_LAST = 2;

// One chunk of a source. The search text is rebuilt from the index when it is read.
export class IndexedChunk {
  #index;
  #position;

  constructor(index, position, document, number, text, normalizedDocName) {
    this.#index = index;
    this.#position = position;
    this.docId = document.id;
    this.docName = document.title;
    this.sourceId = document.sourceId;
    this.chunkId = `${document.id}-chunk-${number}`;
    this.page = null;
    this.text = text;
    this.normalizedDocName = normalizedDocName;
  }

  get normalizedText() {
    return this.#index.searchTextOf(this.#position);
  }
}

class GrowingIds {
  constructor(capacity = 1024) {
    this.values = new Uint32Array(capacity);
    this.length = 0;
  }

  push(value) {
    if (this.length === this.values.length) {
      const bigger = new Uint32Array(this.values.length * 2);
      bigger.set(this.values);
      this.values = bigger;
    }
    this.values[this.length] = value;
    this.length += 1;
  }

  // An exact-size copy, 16-bit when every value fits.
  final(maxValue) {
    const Type = maxValue <= 0xffff ? Uint16Array : Uint32Array;
    return new Type(this.values.subarray(0, this.length));
  }
}

// The index of one source, filled document by document by a builder and frozen by `finish`.
export class SourceIndex {
  constructor() {
    this.chunks = [];
    // Per document entry: its name's search form and the ordinal of its id among the source's
    // distinct ids (documents sharing an id count as one when hits are spread over documents).
    this.documentNames = [];
    this.documentOrdinals = null;
    this.distinctIds = [];
    this.chunkDocument = null;
    this.chunkStart = null;
    this.tokens = null;
    this.vocabulary = '\n';
    this.wordStart = null;
  }

  get wordCount() {
    return this.wordStart.length - 1;
  }

  word(id) {
    return this.vocabulary.slice(this.wordStart[id], this.wordStart[id + 1] - 1);
  }

  searchTextOf(position) {
    const words = [];
    for (let i = this.chunkStart[position]; i < this.chunkStart[position + 1]; i += 1) words.push(this.word(this.tokens[i]));
    return words.join(' ');
  }

  // The id of the word that holds the vocabulary offset `at`.
  wordAt(at) {
    let low = 0;
    let high = this.wordCount - 1;
    while (low < high) {
      const mid = (low + high + 1) >> 1;
      if (this.wordStart[mid] <= at) low = mid;
      else high = mid - 1;
    }
    return low;
  }

  // Every start offset of `needle` in the vocabulary, non-overlapping, in order.
  *occurrences(needle) {
    for (let at = this.vocabulary.indexOf(needle); at !== -1; at = this.vocabulary.indexOf(needle, at + needle.length)) {
      yield at;
    }
  }

  exactWord(word) {
    const at = this.vocabulary.indexOf(`\n${word}\n`);
    return at === -1 ? -1 : this.wordAt(at + 1);
  }
}

// Builds a SourceIndex document by document; `finish` returns it.
export function createSourceIndexBuilder() {
  const index = new SourceIndex();
  const vocabulary = new Map();
  const words = [];
  const tokens = new GrowingIds();
  const chunkStart = new GrowingIds();
  const chunkDocument = new GrowingIds();
  const documentOrdinal = new Map();
  const ordinals = [];
  let current = null;

  function wordId(word) {
    let id = vocabulary.get(word);
    if (id === undefined) {
      id = words.length;
      vocabulary.set(word, id);
      words.push(word);
    }
    return id;
  }

  return {
    index,
    // Starts a document; its chunks follow through `addChunk`, in text order.
    addDocument(document) {
      const name = normalizeForSearch(document.title);
      index.documentNames.push(name);
      if (!documentOrdinal.has(document.id)) documentOrdinal.set(document.id, documentOrdinal.size);
      ordinals.push(documentOrdinal.get(document.id));
      current = { document, name, entry: index.documentNames.length - 1, number: 0 };
    },
    addChunk(text) {
      const position = index.chunks.length;
      chunkStart.push(tokens.length);
      chunkDocument.push(current.entry);
      const searchText = normalizeForSearch(text);
      if (searchText) for (const word of searchText.split(' ')) tokens.push(wordId(word));
      current.number += 1;
      index.chunks.push(new IndexedChunk(index, position, current.document, current.number, text, current.name));
    },
    finish() {
      chunkStart.push(tokens.length);
      index.chunkStart = chunkStart.final(tokens.length);
      index.chunkDocument = chunkDocument.final(index.documentNames.length);
      index.tokens = tokens.final(words.length);
      index.documentOrdinals = Uint32Array.from(ordinals);
      index.distinctIds = [...documentOrdinal.keys()];
      index.vocabulary = words.length ? `\n${words.join('\n')}\n` : '\n';
      const starts = new Uint32Array(words.length + 1);
      let at = 1;
      words.forEach((word, id) => {
        starts[id] = at;
        at += word.length + 1;
      });
      starts[words.length] = at;
      index.wordStart = starts;
      return index;
    },
  };
}

// The phrase and the terms of a query text: the phrase is its search form, the terms its distinct
// words of at least TERM_MIN_LENGTH characters in order of first appearance.
export function queryOf(cleanText) {
  const phrase = normalizeForSearch(cleanText ?? '');
  const terms = phrase ? [...new Set(phrase.split(' '))].filter((word) => word.length >= TERM_MIN_LENGTH) : [];
  return { phrase, terms };
}

// Per vocabulary word of `index`: the capped count of each term, as a list linked from `first`.
function termTable(index, terms) {
  const first = new Int32Array(index.wordCount);
  const term = [0];
  const count = [0];
  const next = [0];
  terms.forEach((needle, t) => {
    let word = -1;
    for (const at of index.occurrences(needle)) {
      if (word !== -1 && at < index.wordStart[word + 1]) {
        const e = first[word];
        count[e] = Math.min(COUNT_CAP, count[e] + 1);
        continue;
      }
      word = index.wordAt(at);
      term.push(t);
      count.push(1);
      next.push(first[word]);
      first[word] = term.length - 1;
    }
  });
  return { first, term: Int32Array.from(term), count: Int32Array.from(count), next: Int32Array.from(next) };
}

// How a phrase of several words can be matched in `index`, or null when it cannot occur.
function phraseTable(index, words) {
  const flags = new Uint8Array(index.wordCount);
  const middle = [];
  for (const word of words.slice(1, -1)) {
    const id = index.exactWord(word);
    if (id === -1) return null;
    middle.push(id);
  }
  let ends = false;
  let starts = false;
  for (const at of index.occurrences(`${words[0]}\n`)) {
    flags[index.wordAt(at)] |= ENDS_WITH_FIRST;
    ends = true;
  }
  for (const at of index.occurrences(`\n${words[words.length - 1]}`)) {
    flags[index.wordAt(at + 1)] |= STARTS_WITH_LAST;
    starts = true;
  }
  return ends && starts ? { flags, middle: Int32Array.from(middle), length: words.length } : null;
}

function phraseAt(tokens, i, end, table) {
  const last = i + table.length - 1;
  if (last >= end) return false;
  for (let m = 0; m < table.middle.length; m += 1) {
    if (tokens[i + 1 + m] !== table.middle[m]) return false;
  }
  return (table.flags[tokens[last]] & STARTS_WITH_LAST) !== 0;
}

// Twice the name bonus of each document entry, so that every score is a whole number of halves.
function nameHalves(index, terms) {
  return Int32Array.from(index.documentNames, (name) => 3 * terms.filter((term) => name.includes(term)).length);
}

// What scoring `index` for a query needs, worked out once per search: per vocabulary word the
// counts of the terms inside it, the phrase's matching words and each document's name bonus.
export function prepareQuery(index, { phrase, terms }) {
  const words = phrase.split(' ');
  const phraseLong = phrase.length >= PHRASE_MIN_LENGTH;
  return {
    ...termTable(index, terms),
    names: nameHalves(index, terms),
    single: phraseLong && words.length === 1,
    phrase: phraseLong && words.length > 1 ? phraseTable(index, words) : null,
    counts: new Int32Array(terms.length),
  };
}

// Twice the score of the chunk at `position`, so that it is a whole number:
//   phrase of at least 4 characters found: 8; each term found c times: 2 + 0.5 * min(c - 1, 3);
//   each term inside the document's name: 1.5.
export function scoreChunk(index, position, prepared) {
  const { tokens } = index;
  const { first, term, count, next, counts, phrase } = prepared;
  const end = index.chunkStart[position + 1];
  let touched = false;
  let phraseFound = false;
  for (let i = index.chunkStart[position]; i < end; i += 1) {
    const word = tokens[i];
    for (let e = first[word]; e !== 0; e = next[e]) {
      counts[term[e]] += count[e];
      touched = true;
    }
    if (phrase !== null && !phraseFound && (phrase.flags[word] & ENDS_WITH_FIRST) !== 0) {
      phraseFound = phraseAt(tokens, i, end, phrase);
    }
  }
  let halves = prepared.names[index.chunkDocument[position]];
  if (touched) {
    if (prepared.single && counts[0] > 0) phraseFound = true;
    for (let t = 0; t < counts.length; t += 1) {
      if (counts[t] > 0) halves += 4 + Math.min(counts[t], COUNT_CAP) - 1;
      counts[t] = 0;
    }
  }
  return phraseFound ? halves + 16 : halves;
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
