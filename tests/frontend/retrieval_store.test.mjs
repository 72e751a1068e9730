// The Document Store: documents built from the folder scan's entries, a source replaced as a
// whole (or not at all), the id collision of two paths, and the demo document of mock mode.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  buildIndexedDocument,
  createDocumentStore,
  DEMO_DOCUMENT,
  normalizeForSearch,
  queryOf,
  scoreChunks,
} from '../../frontend/src/retrieval/index.js';

const SOURCE = { id: 'k-1', name: 'Contratti 2024' };
const DOCX_ID = 'doc-0f8fad5b-d9cb-469f-a165-70867728950e';

function txt(relativePath, text) {
  const name = relativePath.split('/').pop();
  return { path: `/dati/${relativePath}`, relativePath, name, text };
}

function docx(relativePath, text, extra = {}) {
  const name = relativePath.split('/').pop();
  return {
    path: `/dati/${relativePath}`,
    relativePath,
    name,
    text,
    documentId: DOCX_ID,
    originalPath: `/dati/${relativePath}`,
    cachedTextPath: '/cache/v1/ab/content.txt',
    originalSha256: 'a'.repeat(64),
    cacheHit: false,
    ...extra,
  };
}

test('a TXT or Markdown document has the hash id of its relative path, else of its name', () => {
  const document = buildIndexedDocument(SOURCE, txt('sub/b.md', ' Titolo\r\n\r\ntesto  \n'));
  assert.deepEqual(document, {
    id: 'doc-k-1-1rburmf',
    sourceId: 'k-1',
    title: 'b.md',
    path: '/dati/sub/b.md',
    relativePath: 'sub/b.md',
    meta: { fonte: 'Contratti 2024', formato: 'Markdown' },
    fullText: 'Titolo\n\ntesto',
  });
  const bare = buildIndexedDocument(SOURCE, { path: '/x/a.txt', relativePath: '', name: 'a.txt', text: 'x' });
  assert.equal(bare.id, 'doc-k-1-1r6wq2i');
  assert.equal(bare.relativePath, 'a.txt');
  const moved = buildIndexedDocument(SOURCE, txt('altra/b.md', 'x'));
  assert.notEqual(moved.id, document.id);
  assert.equal(buildIndexedDocument(SOURCE, txt('sub/b.md', 'altro testo')).id, 'doc-k-1-1rburmf');
});

test('the format badge follows the text after the last dot, in any case', () => {
  const cases = [
    ['a.md', 'Markdown'],
    ['a.MARKDOWN', 'Markdown'],
    ['a.Docx', 'Word (DOCX)'],
    ['a.txt', 'TXT'],
    ['a.md.txt', 'TXT'],
    ['md', 'Markdown'],
    ['LEGGIMI', 'TXT'],
  ];
  for (const [name, formato] of cases) {
    const entry = name.toLowerCase().endsWith('.docx') ? docx(name, 'x') : txt(name, 'x');
    assert.equal(buildIndexedDocument(SOURCE, entry).meta.formato, formato, name);
  }
});

test('a DOCX document keeps the back end id and its cache facts', () => {
  const upper = DOCX_ID.toUpperCase().replace('DOC-', 'doc-');
  const document = buildIndexedDocument(SOURCE, docx('sub/c.DOCX', 'testo', { documentId: upper, originalPath: '' }));
  assert.deepEqual(document, {
    id: upper,
    sourceId: 'k-1',
    title: 'c.DOCX',
    path: '/dati/sub/c.DOCX',
    originalPath: '/dati/sub/c.DOCX',
    cachedTextPath: '/cache/v1/ab/content.txt',
    originalSha256: 'a'.repeat(64),
    cacheHit: false,
    originalStatus: 'present',
    relativePath: 'sub/c.DOCX',
    meta: { fonte: 'Contratti 2024', formato: 'Word (DOCX)' },
    fullText: 'testo',
  });
  const recovered = buildIndexedDocument(
    SOURCE,
    docx('c.docx', 'testo', { originalPath: '/vecchio/c.docx', cacheHit: true, originalStatus: 'missing' }),
  );
  assert.equal(recovered.originalPath, '/vecchio/c.docx');
  assert.equal(recovered.cacheHit, true);
  assert.equal(recovered.originalStatus, 'missing');
});

test('a DOCX entry without its persistent id fails the whole source and keeps the old index', async () => {
  const store = createDocumentStore();
  await store.indexSource(SOURCE, [txt('a.txt', 'vecchio testo')]);
  const before = store.getChunks(['k-1']);
  for (const documentId of [undefined, '', 'doc-123', `${DOCX_ID}x`, DOCX_ID.replace('doc-', 'id-')]) {
    await assert.rejects(
      store.indexSource(SOURCE, [txt('b.txt', 'nuovo'), docx('c.docx', 'testo', { documentId })]),
      { message: 'Documento DOCX senza ID persistente' },
      String(documentId),
    );
    assert.deepEqual(store.listBySource('k-1').map((d) => d.title), ['a.txt']);
    assert.deepEqual(store.getChunks(['k-1']), before);
  }
});

test('two paths with the same hash: the later document wins, the chunks of both stay', async () => {
  const store = createDocumentStore();
  const result = await store.indexSource(SOURCE, [
    txt('nota-102256.txt', 'prima nota'),
    txt('altro.txt', 'in mezzo'),
    txt('nota-1089480.txt', 'seconda nota'),
  ]);
  assert.deepEqual(result, { documentCount: 3, chunkCount: 3 });
  assert.deepEqual(store.listBySource('k-1').map((d) => d.title), ['nota-1089480.txt', 'altro.txt']);
  assert.equal((await store.get('doc-k-1-15pqo6k')).fullText, 'seconda nota');
  assert.deepEqual(
    store.getChunks(['k-1']).map((c) => [c.chunkId, c.docName, c.text]),
    [
      ['doc-k-1-15pqo6k-chunk-1', 'nota-102256.txt', 'prima nota'],
      ['doc-k-1-1d9c03d-chunk-1', 'altro.txt', 'in mezzo'],
      ['doc-k-1-15pqo6k-chunk-1', 'nota-1089480.txt', 'seconda nota'],
    ],
  );
});

test('files without text are neither stored nor counted', async () => {
  const store = createDocumentStore();
  assert.deepEqual(await store.indexSource(SOURCE, [txt('a.txt', ' \r\n\t'), txt('b.txt', '')]), {
    documentCount: 0,
    chunkCount: 0,
  });
  assert.deepEqual(store.listBySource('k-1'), []);
  assert.deepEqual(store.getChunks(['k-1']), []);
});

test('chunks carry their document, number, text and search forms', async () => {
  const store = createDocumentStore();
  const long = `${'Città '.repeat(300)}\n\nSeconda PARTE`;
  await store.indexSource(SOURCE, [txt('Relazione Finale.txt', long)]);
  const chunks = store.getChunks(['k-1']);
  assert.equal(chunks.length, 2);
  const [, second] = chunks;
  assert.equal(second.docId, 'doc-k-1-byndl7');
  assert.equal(second.docName, 'Relazione Finale.txt');
  assert.equal(second.sourceId, 'k-1');
  assert.equal(second.chunkId, 'doc-k-1-byndl7-chunk-2');
  assert.equal(second.page, null);
  assert.equal(second.text, `tà ${'Città '.repeat(32)}Città\n\nSeconda PARTE`);
  assert.equal(second.normalizedText, `ta ${'citta '.repeat(33)}seconda parte`);
  assert.equal(chunks[0].normalizedText, 'citta '.repeat(300).trim());
  assert.equal(second.normalizedDocName, 'relazione finale txt');
});

test('a source is replaced as a whole; other sources and the order of getChunks stay', async () => {
  const store = createDocumentStore();
  const other = { id: 'k-2', name: 'Altro' };
  await store.indexSource(SOURCE, [txt('a.txt', 'uno'), txt('b.txt', 'due')]);
  await store.indexSource(other, [txt('c.txt', 'tre')]);
  assert.deepEqual(await store.indexSource(SOURCE, [txt('d.txt', 'quattro')]), { documentCount: 1, chunkCount: 1 });
  assert.deepEqual(store.listBySource('k-1').map((d) => d.title), ['d.txt']);
  assert.equal(store.has('doc-k-1-1r6wq2i'), false);
  assert.deepEqual(store.getChunks(['k-2', 'nessuna', 'k-1']).map((c) => c.text), ['tre', 'quattro']);
  store.clearSource('k-1');
  assert.deepEqual(store.listBySource('k-1'), []);
  assert.deepEqual(store.getChunks(['k-1', 'k-2']).map((c) => c.text), ['tre']);
  assert.equal(store.has(store.listBySource('k-2')[0].id), true);
});

test('get and has find stored documents; the demo document only in mock mode', async () => {
  let mode = 'llama';
  const store = createDocumentStore({ getMode: () => mode });
  await store.indexSource(SOURCE, [txt('a.txt', 'uno')]);
  assert.equal((await store.get('doc-k-1-1r6wq2i')).title, 'a.txt');
  assert.equal(await store.get('doc-contract-2023'), null);
  assert.equal(store.has('doc-contract-2023'), false);
  assert.equal(await store.get('sconosciuto'), null);
  mode = 'mock';
  assert.equal(await store.get('doc-contract-2023'), DEMO_DOCUMENT);
  assert.equal(store.has('doc-contract-2023'), true);
  assert.equal(store.has('sconosciuto'), false);
  assert.deepEqual(store.listBySource('k-1').length, 1);
});

test('the demo document', () => {
  assert.equal(DEMO_DOCUMENT.title, 'Contratto di Fornitura Servizi IT - 2023');
  assert.deepEqual(Object.entries(DEMO_DOCUMENT.meta), [
    ['id', 'DOC-8892'],
    ['pagine', '12'],
    ['autore', 'Ufficio Legale'],
    ['data', '12-10-2023'],
  ]);
  const lines = DEMO_DOCUMENT.fullText.split('\n');
  assert.equal(lines.length, 15);
  assert.deepEqual([2, 5, 8, 10, 12].map((i) => lines[i]), ['', '', '', '', '']);
  assert.equal(lines[0], 'Articolo 1. Premesse');
  assert.equal(
    lines[9],
    'In caso di inadempienza, la parte lesa ha diritto a un risarcimento pari al 10% del valore del contratto, previa notifica entro 30 giorni.',
  );
  assert.equal(
    lines[14],
    'La risoluzione anticipata è disciplinata dalle condizioni previste nel presente contratto e dalle eventuali integrazioni sottoscritte dalle parti.',
  );
});

// A clock that moves 10 ms on every reading, and a yield the test releases by hand: indexing must
// give the thread back, and while it waits the store still shows the old source.
function steppedStore() {
  let time = 0;
  const waiting = [];
  const store = createDocumentStore({
    now: () => (time += 10),
    sliceMs: 25,
    yieldToPage: () => new Promise((resolve) => waiting.push(resolve)),
  });
  const nextYield = async () => {
    for (let i = 0; i < 1000 && waiting.length === 0; i += 1) await Promise.resolve();
    assert.notEqual(waiting.length, 0, 'indexing never gave the thread back');
    return waiting.shift();
  };
  // Releases every yield of `pending` until it settles.
  const drive = async (pending) => {
    const settled = pending.then(() => null, () => null);
    for (;;) {
      const release = await Promise.race([nextYield(), settled]);
      if (release === null) return pending;
      release();
    }
  };
  return { store, nextYield, drive, waiting, elapsed: () => time };
}

const MANY = Array.from({ length: 12 }, (_, i) => txt(`n${i}.txt`, `nuovo documento ${i}\n\n${'parola '.repeat(400)}`));

test('indexing yields between slices and swaps the source in at the end', async () => {
  const { store, nextYield, drive } = steppedStore();
  await drive(store.indexSource(SOURCE, [txt('a.txt', 'vecchio')]));
  const pending = store.indexSource(SOURCE, MANY);
  let yields = 0;
  for (;;) {
    const release = await Promise.race([nextYield(), pending.then(() => null)]);
    if (release === null) break;
    assert.deepEqual(store.listBySource('k-1').map((d) => d.title), ['a.txt']);
    assert.deepEqual(store.getChunks(['k-1']).map((c) => c.text), ['vecchio']);
    yields += 1;
    release();
  }
  assert.deepEqual(await pending, { documentCount: 12, chunkCount: 36 });
  assert.ok(yields > 5, `only ${yields} yields`);
  assert.equal(store.listBySource('k-1').length, 12);
});

test('builds of several sources side by side share one slice of the thread', async () => {
  const { store, waiting, elapsed } = steppedStore();
  const sources = Array.from({ length: 8 }, (_, i) => ({ ...SOURCE, id: `k-${i}` }));
  const pending = sources.map((source) => store.indexSource(source, MANY));
  for (let i = 0; i < 10000 && waiting.length < sources.length; i += 1) await Promise.resolve();
  assert.equal(waiting.length, sources.length, 'every build gave the thread back');
  // Together they held it for about one slice (25 ms and a reading each), not one slice each.
  assert.ok(elapsed() <= 25 + 10 * (sources.length + 2), `the builds held the thread for ${elapsed()} ms`);
  let settled = false;
  const all = Promise.all(pending).finally(() => (settled = true));
  while (!settled) {
    while (waiting.length > 0) waiting.shift()();
    await new Promise((resolve) => setImmediate(resolve));
  }
  await all;
  assert.deepEqual(await Promise.all(pending), sources.map(() => ({ documentCount: 12, chunkCount: 36 })));
});

test('an abort while indexing rejects with the reason and keeps the old source', async () => {
  const { store, nextYield, drive } = steppedStore();
  await drive(store.indexSource(SOURCE, [txt('a.txt', 'vecchio')]));
  const controller = new AbortController();
  const pending = store.indexSource(SOURCE, MANY, { signal: controller.signal });
  const release = await nextYield();
  controller.abort(new Error('fermato'));
  release();
  await assert.rejects(pending, { message: 'fermato' });
  assert.deepEqual(store.getChunks(['k-1']).map((c) => c.text), ['vecchio']);
  const aborted = new AbortController();
  aborted.abort();
  await assert.rejects(store.indexSource(SOURCE, MANY, { signal: aborted.signal }), { name: 'AbortError' });
  assert.deepEqual(store.listBySource('k-1').map((d) => d.title), ['a.txt']);
});

test('the search form kept by the index is normalizeForSearch of each chunk, whatever the script', async () => {
  const texts = [
    'İstanbul ß ﬁne ǄEMAL Å Å K Kelvin e\u0301tude à la CITTÀ',
    'ΣΊΣΥΦΟΣ σς Москва 한국어 中文 😀 emoji\uD800 lone\uDC00 surrogates',
    "dell’articolo l'attività ½ ² ① ＡＢＣ ﬀ ÷ × ¿ — \u00a0nbsp\u2009thin",
    'a\u0323\u0302 ệ ǖ Ǻ ȧ ḉ ṩ 10%,20% x-y_z',
    '   ',
  ];
  const store = createDocumentStore();
  await store.indexSource(SOURCE, texts.map((text, i) => txt(`s${i}.txt`, text)));
  const chunks = store.getChunks(['k-1']);
  assert.equal(chunks.length, 4);
  for (const chunk of chunks) assert.equal(chunk.normalizedText, normalizeForSearch(chunk.text), chunk.text);
  assert.equal(chunks[0].normalizedText, 'istanbul ne emal a a k kelvin etude a la citta');
});

// What a search sees of a source: every chunk with its document, text and search form, and the
// chunks each query scores, with their scores.
function searchView(store, sourceId, queries) {
  const [index] = store.searchIndexes([sourceId]);
  const chunks = index.chunks.map((c) => [c.chunkId, c.docId, c.docName, c.text, c.normalizedText, c.normalizedDocName]);
  const scores = queries.map((query) => {
    const hits = [];
    scoreChunks(index, queryOf(query), (position, halves) => hits.push([index.chunks[position].chunkId, halves]));
    return hits;
  });
  return { chunks, scores, documents: store.listBySource(sourceId).map((d) => ({ ...d })) };
}

test('a refresh that changed no text, name or order keeps the index it holds; any other change builds a new one', async () => {
  const queries = ['penale contratto', 'fornitura servizi', 'gamma', 'nuovo testo', 'rinnovo'];
  const first = [
    txt('a.txt', 'Penale del contratto.\n\nLa fornitura dei servizi IT.'),
    txt('sub/b.md', `Rinnovo annuale.\n\n${'gamma delta '.repeat(300)}`),
    docx('c.docx', 'Il contratto di fornitura, penale inclusa.'),
  ];
  // Each refresh's entries as the scan brings them: fresh objects and fresh strings.
  const copy = (entries) => entries.map((entry) => ({ ...entry, text: `${entry.text} `.slice(0, -1) }));
  const cases = [
    ['nothing changed', (e) => e, true],
    ['only the source was renamed', (e) => e, true, { ...SOURCE, name: 'Contratti 2025' }],
    ['only the cache facts of a DOCX changed', (e) => [e[0], e[1], { ...e[2], cacheHit: true, path: '/altrove/c.docx' }], true],
    ['a text changed', (e) => [e[0], { ...e[1], text: 'nuovo testo' }, e[2]], false],
    ['a DOCX was renamed', (e) => [e[0], e[1], { ...e[2], name: 'd.docx', relativePath: 'd.docx' }], false],
    ['a document was added', (e) => [...e, txt('e.txt', 'nuovo testo')], false],
    ['a document went', (e) => e.slice(0, 2), false],
    ['the order changed', (e) => [e[1], e[0], e[2]], false],
  ];
  for (const [name, change, kept, source = SOURCE] of cases) {
    const store = createDocumentStore();
    await store.indexSource(SOURCE, first);
    const [held] = store.searchIndexes(['k-1']);
    const heldChunks = store.getChunks(['k-1']);
    const entries = change(copy(first));
    assert.deepEqual(await store.indexSource(source, entries), { documentCount: entries.length, chunkCount: store.getChunks(['k-1']).length }, name);
    const [index] = store.searchIndexes(['k-1']);
    assert.equal(index === held, kept, `${name}: the index was ${kept ? 'rebuilt' : 'kept'}`);
    assert.equal(store.getChunks(['k-1']).every((chunk, i) => chunk === heldChunks[i]), kept, name);
    const fresh = createDocumentStore();
    await fresh.indexSource(source, copy(entries));
    assert.deepEqual(searchView(store, 'k-1', queries), searchView(fresh, 'k-1', queries), name);
  }
});
