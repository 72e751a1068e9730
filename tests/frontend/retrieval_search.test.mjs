// The Retrieval Adapter: scores, selection, highlight, scope and mock mode; and the indexed
// search against the plain form of the score over seeded folders.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  createDocumentStore,
  createRetrievalAdapter,
  highlightWindow,
  scopeSourceIds,
  selectHits,
} from '../../frontend/src/retrieval/index.js';
import { plainChunks, plainSearch } from './retrieval_reference.mjs';
import { corpusEntries, randomQuery, seededRandom } from './retrieval_corpus.mjs';

const ARCHIVE = { id: '@Archivio_Locale', special: true, available: true };

function knowledge(id, overrides = {}) {
  return { id, name: id, active: true, status: 'ready', ...overrides };
}

function entry(name, text) {
  return { path: `/dati/${name}`, relativePath: name, name, text };
}

async function retrieval(sources, { mode = 'llama', knowledgeList } = {}) {
  const store = createDocumentStore({ getMode: () => mode });
  for (const [id, entries] of Object.entries(sources)) await store.indexSource({ id, name: id }, entries);
  const state = { knowledge: knowledgeList ?? Object.keys(sources).map((id) => knowledge(id)) };
  const adapter = createRetrievalAdapter({ store, state, getMode: () => mode });
  return { store, adapter };
}

function context(cleanText, { requestedSources = [ARCHIVE], compare = false } = {}) {
  return { requestedSources, directives: { cleanText, compare } };
}

async function scores(adapter, cleanText, options) {
  return (await adapter.search(context(cleanText, options))).map((item) => [item.snippet.text, item.score]);
}

test('the score: phrase, capped counts, non-overlapping hits, inside words, accents, name bonus', async () => {
  const cases = [
    { query: 'penale', texts: ['la penale'], expected: [['la penale', 10]] },
    { query: 'penale', texts: ['penale penale'], expected: [['penale penale', 10.5]] },
    { query: 'penale', texts: ['penale '.repeat(4)], expected: [['penale '.repeat(4).trim(), 11.5]] },
    { query: 'penale', texts: ['penale '.repeat(9)], expected: [['penale '.repeat(9).trim(), 11.5]] },
    { query: 'pen', texts: ['penale pendente'], expected: [['penale pendente', 2.5]] },
    { query: 'aa', texts: ['aaaa'], expected: [['aaaa', 2.5]] },
    { query: 'città', texts: ['la citta', 'la città', 'la CITTÀ'], expected: [['la citta', 10], ['la città', 10], ['la CITTÀ', 10]] },
    { query: 'parte lesa', texts: ['la parte lesa ha', 'lesa la parte'], expected: [['la parte lesa ha', 12], ['lesa la parte', 4]] },
    { query: 'rte le', texts: ['la parte lesa'], expected: [['la parte lesa', 12]] },
    { query: 'parte e lesa', texts: ['parte e lesa', 'parte, è lesa', 'parte ed lesa'], expected: [['parte e lesa', 12], ['parte, è lesa', 12], ['parte ed lesa', 4]] },
    { query: 'a e i', texts: ['a e i'], expected: [] },
    { query: 'nulla', texts: ['la penale'], expected: [] },
  ];
  for (const { query, texts, expected } of cases) {
    const { adapter } = await retrieval({ k: texts.map((text, i) => entry(`f${i}.txt`, text)) });
    assert.deepEqual(await scores(adapter, query), expected, query);
  }
});

test('a document name that holds a term gives every chunk of it 1.5, text or not', async () => {
  const { adapter } = await retrieval({
    k: [entry('penali-2024.txt', `nessun termine qui\n\n${'x'.repeat(1801)}`), entry('altro.txt', 'penali')],
  });
  assert.deepEqual(await scores(adapter, 'penali'), [
    ['penali', 10],
    ['nessun termine qui', 1.5],
    ['x'.repeat(1800), 1.5],
    ['x'.repeat(201), 1.5],
  ]);
});

test('equal scores keep store order: scope order, then documents, then chunks', async () => {
  const { adapter } = await retrieval(
    { a: [entry('1.txt', 'rata uno'), entry('2.txt', 'rata due')], b: [entry('3.txt', 'rata tre')] },
    { knowledgeList: [knowledge('b'), knowledge('a')] },
  );
  assert.deepEqual((await scores(adapter, 'rata')).map(([text]) => text), ['rata tre', 'rata uno', 'rata due']);
});

// A chunk of its own for each short paragraph; a paragraph over 1,800 characters gives a window
// without hits and one with the hits written after it.
function chunks(...parts) {
  return parts.map((part) => (part.startsWith('+') ? `${'z'.repeat(1850)}${part.slice(1)}` : part)).join('\n\n');
}

test('a comparison takes the best chunk of each document, then the best of the rest', async () => {
  const docA = entry('a.txt', chunks('alfa alfa alfa alfa', '+ alfa alfa alfa', 'alfa alfa'));
  const docB = entry('b.txt', chunks('alfa', '+ alfa alfa', 'alfa'));
  const { adapter } = await retrieval({ k: [docA, docB] });
  const ranked = async (compare) =>
    (await adapter.search(context('alfa', { compare }))).map((item) => [item.snippet.chunkId.split('-chunk-')[1], item.snippet.docName, item.score]);
  assert.deepEqual(await ranked(false), [
    ['1', 'a.txt', 11.5],
    ['3', 'a.txt', 11],
    ['4', 'a.txt', 10.5],
    ['3', 'b.txt', 10.5],
    ['1', 'b.txt', 10],
  ]);
  assert.deepEqual(await ranked(true), [
    ['1', 'a.txt', 11.5],
    ['3', 'b.txt', 10.5],
    ['3', 'a.txt', 11],
    ['4', 'a.txt', 10.5],
    ['1', 'b.txt', 10],
  ]);
});

test('selectHits over a whole ranking: the first five, or each document first', () => {
  const ranking = ['a', 'a', 'a', 'b', 'c', 'a', 'd', 'e', 'f'].map((docId, i) => ({ chunk: { docId }, rank: i }));
  assert.deepEqual(selectHits(ranking, false).map((hit) => hit.rank), [0, 1, 2, 3, 4]);
  assert.deepEqual(selectHits(ranking, true).map((hit) => hit.rank), [0, 3, 4, 6, 7]);
  assert.deepEqual(selectHits(ranking.slice(0, 4), true).map((hit) => hit.rank), [0, 3, 1, 2]);
});

test('the highlight: around the first query word found, accents kept, else the beginning', () => {
  const before = 'x'.repeat(150);
  const after = 'y'.repeat(300);
  const cases = [
    { name: 'accented word found', text: `${before} Città ${after}`, query: 'città', expected: `${'x'.repeat(119)} Città ${'y'.repeat(214)}` },
    { name: 'only the unaccented form: next word', text: `${before} citta e porto ${after}`, query: 'città porto', expected: `${'x'.repeat(111)} citta e porto ${'y'.repeat(214)}` },
    { name: 'nothing found: first 320', text: ` ${'w'.repeat(400)}`, query: 'città', expected: 'w'.repeat(319) },
    { name: 'one-letter words are not words', text: `a ${'w'.repeat(400)}`, query: 'a', expected: `a ${'w'.repeat(318)}` },
    { name: 'query order, not text order', text: `porto ${before} mare`, query: 'mare porto', expected: `${'x'.repeat(119)} mare` },
  ];
  for (const { name, text, query, expected } of cases) assert.equal(highlightWindow(text, query), expected, name);
});

test('the scope: requested order, each source once, only what is available', () => {
  const list = [
    knowledge('k-1'),
    knowledge('k-2', { active: false }),
    knowledge('k-3', { status: 'indexing' }),
    knowledge('k-4'),
  ];
  const source = (id, available = true) => ({ id: `@${id}`, special: false, available, knowledgeId: id });
  const cases = [
    { requested: [ARCHIVE], expected: ['k-1', 'k-4'] },
    { requested: [source('k-4'), ARCHIVE, source('k-1'), ARCHIVE], expected: ['k-4', 'k-1'] },
    { requested: [{ ...ARCHIVE, available: false }, source('k-3', false)], expected: [] },
    { requested: [source('k-2', false), source('k-4')], expected: ['k-4'] },
    { requested: [], expected: [] },
  ];
  for (const { requested, expected } of cases) {
    assert.deepEqual(scopeSourceIds(requested, list), expected, requested.map((e) => e.id).join(' '));
  }
});

test('only sources in scope are searched; a question without sources finds nothing', async () => {
  const { adapter } = await retrieval(
    { a: [entry('a.txt', 'rata mensile')], b: [entry('b.txt', 'rata annuale')] },
    { knowledgeList: [knowledge('a'), knowledge('b', { active: false })] },
  );
  assert.deepEqual((await scores(adapter, 'rata')).map(([text]) => text), ['rata mensile']);
  const named = [{ id: '@b', special: false, available: true, knowledgeId: 'b' }];
  assert.deepEqual((await scores(adapter, 'rata', { requestedSources: named })).map(([text]) => text), ['rata annuale']);
  assert.deepEqual(await scores(adapter, 'rata', { requestedSources: [] }), []);
});

test('an evidence item carries its source, score and snippet with the highlight', async () => {
  const { adapter } = await retrieval({ 'k-1': [entry('Penali.md', 'Articolo 3. Penali\n\nLa penale è dovuta.')] });
  assert.deepEqual(await adapter.search(context('Quali penali?')), [
    {
      sourceId: 'k-1',
      score: 3.5,
      snippet: {
        docId: 'doc-k-1-1kq1dq7',
        chunkId: 'doc-k-1-1kq1dq7-chunk-1',
        docName: 'Penali.md',
        page: null,
        text: 'Articolo 3. Penali\n\nLa penale è dovuta.',
        highlight: 'Articolo 3. Penali\n\nLa penale è dovuta.',
      },
    },
  ]);
});

test('mock mode answers with the demo snippet for an available archive only', async () => {
  const { adapter } = await retrieval({ k: [entry('a.txt', 'penale')] }, { mode: 'mock' });
  const line = 'In caso di inadempienza, la parte lesa ha diritto a un risarcimento pari al 10% del valore del contratto, previa notifica entro 30 giorni.';
  assert.deepEqual(await adapter.search(context('penale')), [
    { snippet: { docId: 'doc-contract-2023', chunkId: 'chunk-article-3', docName: 'Contratto_Fornitura_2023.pdf', page: 4, text: line, highlight: line } },
  ]);
  assert.deepEqual(await adapter.search(context('penale', { requestedSources: [{ ...ARCHIVE, available: false }] })), []);
  const named = [{ id: '@k', special: false, available: true, knowledgeId: 'k' }];
  assert.deepEqual(await adapter.search(context('penale', { requestedSources: named })), []);
});

test('an aborted signal rejects before the search and after it', async () => {
  const store = createDocumentStore();
  await store.indexSource({ id: 'k', name: 'k' }, [entry('a.txt', 'penale')]);
  const state = { knowledge: [knowledge('k')] };
  const early = new AbortController();
  early.abort();
  const adapter = createRetrievalAdapter({ store, state, getMode: () => 'llama' });
  await assert.rejects(adapter.search(context('penale'), { signal: early.signal }), { name: 'AbortError' });
  const late = new AbortController();
  const aborting = createRetrievalAdapter({
    store,
    state,
    getMode: () => {
      late.abort(new Error('stop durante la ricerca'));
      return 'llama';
    },
  });
  await assert.rejects(aborting.search(context('penale'), { signal: late.signal }), { message: 'stop durante la ricerca' });
});

// Queries drawn from the folders' vocabulary, and phrases cut out of their texts (so that the
// phrase bonus is met, also starting and ending inside words).
function sampleQueries(chunks, random, count) {
  const queries = [];
  for (let i = 0; i < count; i += 1) {
    if (i % 3 === 0) {
      const text = chunks[Math.floor(random() * chunks.length)].normalizedText;
      const at = Math.floor(random() * Math.max(1, text.length - 60));
      queries.push(text.slice(at, at + 4 + Math.floor(random() * 50)));
    } else {
      queries.push(randomQuery(random, 1 + (i % 11)));
    }
  }
  return queries;
}

test('the indexed search gives exactly the plain score over seeded folders', async () => {
  for (const twoByte of [false, true]) {
    const sources = {
      a: corpusEntries({ seed: 11, count: 25, totalChars: 150000, twoByte }),
      b: corpusEntries({ seed: 12, count: 10, totalChars: 60000, twoByte }),
    };
    const { adapter } = await retrieval(sources);
    const plain = [...plainChunks({ id: 'a', name: 'a' }, sources.a), ...plainChunks({ id: 'b', name: 'b' }, sources.b)];
    const random = seededRandom(twoByte ? 5 : 6);
    for (const [i, query] of sampleQueries(plain, random, 150).entries()) {
      const compare = i % 2 === 1;
      const found = (await adapter.search(context(query, { compare }))).map((item) => ({
        chunkId: item.snippet.chunkId,
        score: item.score,
      }));
      assert.deepEqual(found, plainSearch(plain, query, compare), `${query} compare=${compare}`);
    }
  }
});

test('a source of more than 65,535 distinct words: rare words score, phrases and texts rebuild', async () => {
  // Paragraphs of ten distinct words each, "w0" to "w69999", then the same words again in pairs.
  const words = Array.from({ length: 70000 }, (_, i) => `w${i.toString(36)}`);
  const paragraphs = [];
  for (let i = 0; i < words.length; i += 10) paragraphs.push(words.slice(i, i + 10).join(' '));
  const entries = [entry('molte.txt', paragraphs.join('\n\n')), entry('coppie.txt', `comune ${words[69998]} ${words[69999]} comune ${words[5]}`)];
  const { adapter, store } = await retrieval({ k: entries });
  const plain = plainChunks({ id: 'k', name: 'k' }, entries);
  assert.ok(store.searchIndexes(['k'])[0].rare.length > 1000, 'the fixture holds words beyond 16-bit ids');
  assert.deepEqual(store.getChunks(['k']).map((c) => c.normalizedText), plain.map((c) => c.normalizedText));
  const queries = [
    words[69999],
    `${words[69998]} ${words[69999]}`,
    `comune ${words[69998]} ${words[69999]} comune`,
    `${words[69997]} ${words[69998]} ${words[69999]}`,
    `${words[3]} ${words[4]} ${words[5]}`,
    `${words[69995]} ${words[69996]} ${words[69997]}`,
    words[69990],
    `${words[69999].slice(1)} comune ${words[5].slice(0, 2)}`,
  ];
  for (const [i, query] of queries.entries()) {
    const compare = i % 2 === 1;
    const found = (await adapter.search(context(query, { compare }))).map((item) => ({ chunkId: item.snippet.chunkId, score: item.score }));
    assert.deepEqual(found, plainSearch(plain, query, compare), query);
    assert.notEqual(found.length, 0, query);
  }
});
