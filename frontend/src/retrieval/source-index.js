// The search form of one knowledge source: its vocabulary, its chunks' words and its postings,
// built chunk by chunk while indexing (score.js reads it for a query).
//
// A chunk's search text (`normalizeForSearch` of its text) is words of a-z0-9 separated by single
// blanks. The index keeps no such string. It keeps the source's vocabulary once, as one string
// "\nw0\nw1\n...\n" with the most frequent words first; each chunk's words as a sequence of word
// ids, 16 bits each (the rare words beyond that range as an escape and a 32-bit id on the side);
// and for each word the chunks that hold it with the count there (postings). A chunk's search
// text is rebuilt exactly from its ids when it is read.
import { normalizeForSearch } from './text.js';

// Counts above this add nothing to a score (2 + 0.5 for each of at most three further hits).
export const COUNT_CAP = 4;
// Postings pack a chunk position and a count capped at COUNT_CAP: position << 3 | count.
export const POSTING_SHIFT = 3;
export const POSTING_COUNT = 7;
// Vocabulary offsets per bucket of this many characters, to find the word of an offset quickly.
const BUCKET_SHIFT = 5;
// Chunks processed between two chances to yield while an index is finished.
const FINISH_STEP = 512;
// Postings written through per step while the index is finished (2 MiB).
const TOUCH_STEP = 1 << 19;
// Vocabulary words laid out per step.
const WORD_STEP = 32768;
// A 16-bit token of this value stands for the next id of the chunk's rare ids.
export const RARE = 0xffff;

// Per ASCII code: its search form's code (a-z, 0-9), or 0 for a separator.
const ASCII_FOLD = Uint8Array.from({ length: 0x80 }, (_, code) => {
  if ((code >= 0x61 && code <= 0x7a) || (code >= 0x30 && code <= 0x39)) return code;
  return code >= 0x41 && code <= 0x5a ? code + 0x20 : 0;
});

// The search form of one code point beyond ASCII as codes (0 = separator), worked out with the
// same steps as normalizeForSearch: decomposed, accents dropped, lower-cased, and every resulting
// character that is not a-z0-9 a separator. An accent alone gives nothing.
const folds = new Map();
function foldedCodes(point) {
  let codes = folds.get(point);
  if (codes === undefined) {
    const form = String.fromCodePoint(point).normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
    codes = Uint8Array.from(form, (ch) => (ch.length === 1 && ch.charCodeAt(0) < 0x80 ? ASCII_FOLD[ch.charCodeAt(0)] : 0));
    folds.set(point, codes);
  }
  return codes;
}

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

class GrowingArray {
  constructor(Type = Uint32Array, capacity = 1024) {
    this.values = new Type(capacity);
    this.length = 0;
  }

  reserve(extra) {
    if (this.length + extra <= this.values.length) return;
    let capacity = this.values.length * 2;
    while (capacity < this.length + extra) capacity *= 2;
    const bigger = new this.values.constructor(capacity);
    bigger.set(this.values.subarray(0, this.length));
    this.values = bigger;
  }

  push(value) {
    if (this.length === this.values.length) this.reserve(1);
    this.values[this.length] = value;
    this.length += 1;
  }

  final(Type = this.values.constructor) {
    return new Type(this.values.subarray(0, this.length));
  }
}

// A growing list of values of a typed array's kind in blocks of 2^BLOCK_SHIFT: growing copies at
// most one block, never the whole list, so a large source's build holds the thread in no long
// piece.
const BLOCK_SHIFT = 20;
const BLOCK_MASK = (1 << BLOCK_SHIFT) - 1;
class BlockArray {
  constructor(Type) {
    this.Type = Type;
    this.blocks = [];
    this.length = 0;
  }

  push(value) {
    const block = this.length >>> BLOCK_SHIFT;
    const at = this.length & BLOCK_MASK;
    if (block === this.blocks.length) this.blocks.push(new this.Type(1024));
    let values = this.blocks[block];
    if (at === values.length) {
      const bigger = new this.Type(values.length * 2);
      bigger.set(values);
      this.blocks[block] = values = bigger;
    }
    values[at] = value;
    this.length += 1;
  }

  at(i) {
    return this.blocks[i >>> BLOCK_SHIFT][i & BLOCK_MASK];
  }
}

// The index of one source, filled by a builder and complete once its `finishSteps` have run.
export class SourceIndex {
  constructor() {
    this.chunks = [];
    // Per document entry: its name's search form, and the ordinal of its id among the source's
    // distinct ids (documents sharing an id count as one when hits are spread over documents).
    this.documentNames = [];
    this.documentOrdinals = null;
    this.distinctIds = [];
    this.chunkDocument = null;
    this.vocabulary = '\n';
    this.wordStart = new Uint32Array([1]);
    this.buckets = new Uint32Array(1);
    this.tokens = new Uint16Array(0);
    this.tokenStart = new Uint32Array(1);
    this.rare = new Uint32Array(0);
    this.rareStart = new Uint32Array(1);
    this.postingStart = new Uint32Array(1);
    this.postings = new Uint32Array(0);
    this.longestChunk = 0;
  }

  get wordCount() {
    return this.wordStart.length - 1;
  }

  word(id) {
    return this.vocabulary.slice(this.wordStart[id], this.wordStart[id + 1] - 1);
  }

  // The word ids of the chunk at `position`, written into `into` (at least `longestChunk` long);
  // their number.
  idsOf(position, into) {
    const { tokens, rare } = this;
    const from = this.tokenStart[position];
    const to = this.tokenStart[position + 1];
    let next = this.rareStart[position];
    for (let i = from; i < to; i += 1) {
      const token = tokens[i];
      if (token === RARE) {
        into[i - from] = rare[next];
        next += 1;
      } else {
        into[i - from] = token;
      }
    }
    return to - from;
  }

  // The word id of token `at` of the chunk at `position`.
  idAt(position, at) {
    const token = this.tokens[at];
    if (token !== RARE) return token;
    let next = this.rareStart[position];
    for (let i = this.tokenStart[position]; i < at; i += 1) if (this.tokens[i] === RARE) next += 1;
    return this.rare[next];
  }

  searchTextOf(position) {
    const ids = new Uint32Array(this.tokenStart[position + 1] - this.tokenStart[position]);
    this.idsOf(position, ids);
    return Array.from(ids, (id) => this.word(id)).join(' ');
  }

  // The id of the word that holds the vocabulary offset `at` (a letter or digit of it).
  wordAt(at) {
    let id = this.buckets[at >>> BUCKET_SHIFT];
    while (this.wordStart[id + 1] <= at) id += 1;
    return id;
  }

  exactWord(word) {
    const at = this.vocabulary.indexOf(`\n${word}\n`);
    return at === -1 ? -1 : this.wordAt(at + 1);
  }
}

// The vocabulary while a source is built: words as bytes in one buffer, found through an
// open-addressing table of their FNV-1a hashes (a slot holds id + 1; 0 is free). `expectedWords`
// sizes the table once, so that it seldom has to grow.
function createVocabulary(expectedWords) {
  const bytes = new GrowingArray(Uint8Array, 1 << 16);
  const start = new GrowingArray(Uint32Array);
  const hashes = new GrowingArray(Uint32Array);
  let table = new Int32Array(2 ** Math.max(12, Math.ceil(Math.log2(2 * expectedWords + 1))));

  function place(hash, id) {
    const mask = table.length - 1;
    let slot = hash & mask;
    while (table[slot] !== 0) slot = (slot + 1) & mask;
    table[slot] = id + 1;
  }

  function grow() {
    table = new Int32Array(table.length * 2);
    for (let id = 0; id < hashes.length; id += 1) place(hashes.values[id], id);
  }

  function same(id, word, length) {
    const at = start.values[id];
    if ((id + 1 < start.length ? start.values[id + 1] : bytes.length) - at !== length) return false;
    for (let k = 0; k < length; k += 1) if (bytes.values[at + k] !== word[k]) return false;
    return true;
  }

  // The id of the word in word[0, length) (character codes of a-z0-9), added when new.
  function idOf(word, length, hash) {
    const mask = table.length - 1;
    for (let slot = hash & mask; table[slot] !== 0; slot = (slot + 1) & mask) {
      const id = table[slot] - 1;
      if (hashes.values[id] === hash && same(id, word, length)) return id;
    }
    const id = start.length;
    start.push(bytes.length);
    hashes.push(hash);
    bytes.reserve(length);
    bytes.values.set(word.subarray(0, length), bytes.length);
    bytes.length += length;
    if (2 * (id + 1) > table.length) grow();
    else place(hash, id);
    return id;
  }

  return {
    idOf,
    get size() {
      return start.length;
    },
    // The words in `order` as the vocabulary string, and each one's start offset in it.
    // Writes the vocabulary string's bytes into `out`: a line feed, then the words in `order`,
    // each followed by a line feed; each word's start into `offsets`, and the end after the last.
    // Yields every WORD_STEP words.
    *layoutSteps(order, out, offsets) {
      out[0] = 10;
      let at = 1;
      for (let rank = 0; rank < order.length; rank += 1) {
        const id = order[rank];
        const to = id + 1 < start.length ? start.values[id + 1] : bytes.length;
        offsets[rank] = at;
        for (let k = start.values[id]; k < to; k += 1) out[at++] = bytes.values[k];
        out[at] = 10;
        at += 1;
        if (rank % WORD_STEP === WORD_STEP - 1) yield;
      }
      offsets[order.length] = at;
    },
    get byteLength() {
      return bytes.length;
    },
  };
}

// Word ids from most to least frequent (by powers of two of the count, then by first
// appearance), so the most frequent words get 16-bit ids.
function frequencyOrder(frequency) {
  const classOf = (count) => 32 - Math.clz32(count);
  const starts = new Uint32Array(34);
  for (let id = 0; id < frequency.length; id += 1) starts[32 - classOf(frequency[id]) + 1] += 1;
  for (let c = 1; c < starts.length; c += 1) starts[c] += starts[c - 1];
  const order = new Uint32Array(frequency.length);
  for (let id = 0; id < frequency.length; id += 1) {
    const c = 32 - classOf(frequency[id]);
    order[starts[c]] = id;
    starts[c] += 1;
  }
  return order;
}

// Builds a SourceIndex chunk by chunk; `finishSteps` completes it, yielding between steps (the
// caller may give the thread back at each).
// `expectedChars` (the texts' total length) sizes the vocabulary and the chunk lists once instead
// of growing them.
export function createSourceIndexBuilder({ expectedChars = 0 } = {}) {
  const index = new SourceIndex();
  const vocabulary = createVocabulary(expectedChars / 100);
  // The chunks' words as vocabulary ids in 16 bits, RARE standing for the next of `rareIds`.
  const tokens = new BlockArray(Uint16Array);
  const rareIds = new BlockArray(Uint32Array);
  const tokenStart = new GrowingArray(Uint32Array, Math.max(1024, Math.ceil(expectedChars / 1000)));
  const chunkDocument = new GrowingArray(Uint32Array, Math.max(1024, Math.ceil(expectedChars / 1000)));
  const documentOrdinal = new Map();
  const ordinals = [];
  let current = null;

  // The words of normalizeForSearch(text), read straight from the text: ASCII letters and digits
  // are taken (capitals folded), other ASCII characters separate words, and any other character
  // is replaced by its own search form (foldedCodes), which is how normalizeForSearch treats it
  // (accents are dropped, case folded and any other character separates, each character alone).
  // A chunk holds at most 2,002 code units, and each gives at most one letter or digit.
  const word = new Uint8Array(1 << 16);
  function addWords(text) {
    let length = 0;
    let hash = 0x811c9dc5;
    for (let i = 0; i <= text.length; i += 1) {
      // An ASCII code is folded alone; beyond ASCII, a code point gives its codes (none for an
      // accent alone); the end of the text separates.
      const unit = i < text.length ? text.charCodeAt(i) : 0;
      let parts = null;
      if (unit >= 0x80) {
        const point = text.codePointAt(i);
        if (point > 0xffff) i += 1;
        parts = foldedCodes(point);
      }
      const count = parts === null ? 1 : parts.length;
      for (let k = 0; k < count; k += 1) {
        const code = parts === null ? ASCII_FOLD[unit] : parts[k];
        if (code !== 0) {
          word[length] = code;
          length += 1;
          hash = Math.imul(hash ^ code, 0x01000193) >>> 0;
        } else if (length > 0) {
          const id = vocabulary.idOf(word, length, hash);
          if (id < RARE) {
            tokens.push(id);
          } else {
            tokens.push(RARE);
            rareIds.push(id);
          }
          length = 0;
          hash = 0x811c9dc5;
        }
      }
    }
  }

  function* finishSteps() {
    const chunkCount = index.chunks.length;
    tokenStart.push(tokens.length);
    const starts = tokenStart.values;
    const frequency = new Uint32Array(vocabulary.size);
    const documentFrequency = new Uint32Array(vocabulary.size);
    const seen = new Int32Array(vocabulary.size).fill(-1);
    // The vocabulary id of token `i`, read in token order (`nextRare` follows the escapes).
    let nextRare = 0;
    const idAt = (i) => {
      const token = tokens.at(i);
      if (token !== RARE) return token;
      nextRare += 1;
      return rareIds.at(nextRare - 1);
    };
    for (let c = 0; c < chunkCount; c += 1) {
      for (let i = starts[c]; i < starts[c + 1]; i += 1) {
        const id = idAt(i);
        frequency[id] += 1;
        if (seen[id] !== c) {
          seen[id] = c;
          documentFrequency[id] += 1;
        }
      }
      if (c % FINISH_STEP === FINISH_STEP - 1) yield;
    }
    const order = frequencyOrder(frequency);
    yield;
    const rankOf = new Uint32Array(vocabulary.size);
    order.forEach((id, rank) => {
      rankOf[id] = rank;
    });
    yield;
    const out = new Uint8Array(vocabulary.byteLength + order.length + 1);
    const offsets = new Uint32Array(order.length + 1);
    yield* vocabulary.layoutSteps(order, out, offsets);
    const text = new TextDecoder().decode(out);
    index.vocabulary = text;
    index.wordStart = offsets;
    yield;
    index.buckets = new Uint32Array((text.length >>> BUCKET_SHIFT) + 1);
    for (let id = 0, bucket = 0; bucket < index.buckets.length; bucket += 1) {
      while (id + 1 < order.length && offsets[id + 1] <= bucket << BUCKET_SHIFT) id += 1;
      index.buckets[bucket] = id;
    }
    yield;
    // The large buffers are made one per step, and the postings, which the next pass writes all
    // over, are first written through in parts: the first write to fresh memory is what costs.
    const postingStart = new Uint32Array(order.length + 1);
    for (let rank = 0; rank < order.length; rank += 1) postingStart[rank + 1] = postingStart[rank] + documentFrequency[order[rank]];
    const cursor = postingStart.slice(0, order.length);
    yield;
    const postings = new Uint32Array(postingStart[order.length]);
    for (let at = 0; at < postings.length; at += TOUCH_STEP) {
      postings.fill(0, at, at + TOUCH_STEP);
      yield;
    }
    const small = new Uint16Array(tokens.length);
    yield;
    const rare = new GrowingArray(Uint32Array);
    const rareStart = new Uint32Array(chunkCount + 1);
    seen.fill(-1);
    nextRare = 0;
    for (let c = 0; c < chunkCount; c += 1) {
      rareStart[c] = rare.length;
      index.longestChunk = Math.max(index.longestChunk, starts[c + 1] - starts[c]);
      for (let i = starts[c]; i < starts[c + 1]; i += 1) {
        const rank = rankOf[idAt(i)];
        if (rank < RARE) {
          small[i] = rank;
        } else {
          small[i] = RARE;
          rare.push(rank);
        }
        if (seen[rank] !== c) {
          seen[rank] = c;
          postings[cursor[rank]] = (c << POSTING_SHIFT) | 1;
          cursor[rank] += 1;
        } else if ((postings[cursor[rank] - 1] & POSTING_COUNT) < COUNT_CAP) {
          postings[cursor[rank] - 1] += 1;
        }
      }
      if (c % FINISH_STEP === FINISH_STEP - 1) yield;
    }
    rareStart[chunkCount] = rare.length;
    index.tokens = small;
    index.tokenStart = tokenStart.final();
    index.rare = rare.final();
    index.rareStart = rareStart;
    index.postingStart = postingStart;
    index.postings = postings;
    index.chunkDocument = chunkDocument.final(index.documentNames.length <= 0xffff ? Uint16Array : Uint32Array);
    index.documentOrdinals = Uint32Array.from(ordinals);
    index.distinctIds = [...documentOrdinal.keys()];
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
      tokenStart.push(tokens.length);
      chunkDocument.push(current.entry);
      addWords(text);
      current.number += 1;
      index.chunks.push(new IndexedChunk(index, position, current.document, current.number, text, current.name));
    },
    finishSteps,
  };
}
