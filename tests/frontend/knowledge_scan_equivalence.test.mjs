// The page's folder scan against the plain sequential scan (knowledge_scan_reference.mjs), on a
// table of folders: every outcome (files, read errors, their order, a failure, an abort) must be
// the same; and the indexing, whose Document Store builds the files while the scan goes on,
// against that scan followed by a plain indexSource: the same outcome, documents and chunks. The fake shell answers each call after a varying number of turns, so the page's
// concurrent calls finish out of order, and answers a many-file read for a few files at a time.
import { test } from 'node:test';
import { createHash } from 'node:crypto';
import assert from 'node:assert/strict';
import { scanFolder } from '../../frontend/src/bridge/scan.js';
import { createKnowledgeIndexer, reconcileRecovered } from '../../frontend/src/knowledge/indexer.js';
import { createDocumentStore } from '../../frontend/src/retrieval/store.js';
import { join } from '../../frontend/src/shell/path.js';
import { createNativeBridge } from '../../frontend/src/bridge/native-bridge.js';
import { checkRecoveryReply } from '../../frontend/src/bridge/checks.js';
import { entry, nativeWindow } from './bridge_fakes.mjs';
import { referenceScan } from './knowledge_scan_reference.mjs';

const ID = (n) => `doc-${String(n).padStart(8, '0')}-0000-4000-8000-000000000000`;

// A folder world: `tree` (folder → entries), `texts` (file → text; absent: unreadable), `docx`
// (file → its text, or an Error whose message the import rejects with), `bindFailures` (how many
// bindings fail first), `failListing`, `afterListing` (folder → change made right after that
// folder was listed), `abortAt` (a call naming this path aborts the signal while it runs), `perRead`
// (files a many-file read answers at most).
function world(spec, seed) {
  const texts = { ...spec.texts };
  const calls = [];
  const helds = [];
  const controller = new AbortController();
  let bindFailures = spec.bindFailures ?? 0;
  let random = seed;
  const turns = async () => {
    random = (random * 1103515245 + 12345) % 2147483648;
    for (let i = random % 4; i > 0; i -= 1) await new Promise((resolve) => setImmediate(resolve));
  };
  const called = (what) => {
    calls.push(what);
    if (spec.abortAt !== undefined && calls.abortedAt === undefined && what.includes(spec.abortAt)) {
      calls.abortedAt = calls.length;
      controller.abort(new Error('fermato'));
    }
  };
  const readOne = (path) => {
    if (texts[path] === undefined) throw `failed to read file ${path}: No such file or directory (os error 2)`;
    return texts[path];
  };
  const shell = {
    core: {
      async invoke(cmd, args) {
        called([cmd, args.path ?? args.folderPath]);
        await turns();
        if (cmd === 'bind_knowledge_source_folder') {
          if (bindFailures > 0) {
            bindFailures -= 1;
            throw 'Cartella Knowledge non autorizzata';
          }
          return { schemaVersion: 1, sourceId: args.sourceId, folderPath: args.folderPath };
        }
        const outcome = spec.docx[args.path];
        if (outcome instanceof Error) throw outcome.message;
        const n = Object.keys(spec.docx).indexOf(args.path) + 1;
        return { text: outcome, cachedTextPath: `/cache/${n}`, cacheHit: true, documentId: ID(n), sourceId: args.sourceId, originalPath: args.path, originalSha256: `sha-${n}` };
      },
    },
    path: { join: async (...parts) => join(...parts) },
    fs: {
      async readDir(path) {
        called(['readDir', path]);
        await turns();
        if ((spec.failListing ?? []).includes(path) || !(path in spec.tree)) throw `failed to read directory ${path}: Permission denied (os error 13)`;
        spec.afterListing?.[path]?.(texts);
        return spec.tree[path];
      },
      async readTextFile(path) {
        called(['read', path]);
        await turns();
        return readOne(path);
      },
      // With `spec.digests`, each text comes with its digest, and a file whose digest the page
      // names as held is answered by the digest alone, as the shell answers.
      async readTextFiles(paths, held) {
        called(['read', ...paths]);
        helds.push(held);
        await turns();
        return paths.slice(0, spec.perRead ?? 3).map((path, i) => {
          try {
            const text = readOne(path);
            if (!spec.digests) return { text };
            const sha256 = createHash('sha256').update(text).digest('hex');
            return held?.[i] === sha256 ? { unchanged: true, sha256 } : { text, sha256 };
          } catch (error) {
            return { error };
          }
        });
      },
    },
  };
  return { shell, calls, helds, signal: controller.signal };
}

async function outcomeOf(scan, spec, seed) {
  const w = world(spec, seed);
  const options = { recursive: spec.recursive ?? true, sourceId: spec.sourceId ?? 'k-1', signal: w.signal, held: spec.held };
  try {
    return { value: await scan(w.shell, spec.root ?? '/kb', options), calls: w.calls, helds: w.helds };
  } catch (error) {
    return { error: error instanceof Error ? error.message : error, calls: w.calls };
  }
}

const many = (folder, count, ext = 'txt') => Array.from({ length: count }, (_, i) => entry.file(`n${i}.${ext}`));
const textsOf = (folder, count, ext = 'txt', text = (i) => `testo ${folder} ${i}`) =>
  Object.fromEntries(Array.from({ length: count }, (_, i) => [`${folder}/n${i}.${ext}`, text(i)]));

const NESTED = {
  tree: {
    '/kb': [entry.file('a.txt'), entry.dir('sub'), entry.file('b.MD'), entry.link('l.txt'), entry.file('c.pdf'), entry.file('one.docx'), entry.dir('vuota'), entry.file('txt')],
    '/kb/sub': [...many('/kb/sub', 150), entry.dir('deep'), entry.file('two.DOCX'), entry.file('f.markdown')],
    '/kb/sub/deep': [entry.file('three.docx'), entry.file('z.md'), entry.file('four.docx')],
    '/kb/vuota': [],
  },
  texts: { '/kb/a.txt': 'A', '/kb/b.MD': 'B', '/kb/l.txt': 'L', '/kb/txt': 'T', '/kb/sub/f.markdown': 'F', '/kb/sub/deep/z.md': 'Z', ...textsOf('/kb/sub', 150) },
  docx: { '/kb/one.docx': 'uno', '/kb/sub/two.DOCX': 'due', '/kb/sub/deep/three.docx': 'tre', '/kb/sub/deep/four.docx': 'quattro' },
};

const ROWS = [
  { why: 'nested folders, recursive', ...NESTED },
  { why: 'nested folders, flat', ...NESTED, recursive: false },
  { why: 'nested folders without a sourceId: no DOCX', ...NESTED, sourceId: '' },
  { why: 'an empty folder', tree: { '/kb': [] }, texts: {}, docx: {} },
  { why: 'only empty subfolders', tree: { '/kb': [entry.dir('a'), entry.dir('b')], '/kb/a': [], '/kb/b': [] }, texts: {}, docx: {} },
  { why: 'an unreadable file among readable ones', ...NESTED, texts: { ...NESTED.texts, '/kb/b.MD': undefined, '/kb/sub/n7.txt': undefined } },
  { why: 'a DOCX that fails to import', ...NESTED, docx: { ...NESTED.docx, '/kb/sub/two.DOCX': new Error('Documento DOCX non valido') } },
  { why: 'the binding fails for the first DOCX, then succeeds', ...NESTED, bindFailures: 1 },
  { why: 'the binding always fails', ...NESTED, bindFailures: 99 },
  { why: 'a subfolder that cannot be listed', ...NESTED, failListing: ['/kb/sub/deep'] },
  { why: 'the root cannot be listed', ...NESTED, failListing: ['/kb'] },
  {
    why: 'files changed and removed after their folder was listed',
    ...NESTED,
    afterListing: {
      '/kb/sub': (texts) => {
        texts['/kb/sub/n3.txt'] = 'cambiato';
        delete texts['/kb/sub/n4.txt'];
      },
    },
  },
  { why: 'the root given with a trailing separator', ...NESTED, root: '/kb/', tree: { ...NESTED.tree, '/kb/': NESTED.tree['/kb'] } },
];

test('the scan gives what the sequential scan gives, for every folder of the table', async () => {
  for (const row of ROWS) {
    const expected = await outcomeOf(referenceScan, row, 1);
    for (const seed of [1, 2, 3]) {
      const got = await outcomeOf(scanFolder, row, seed);
      assert.deepEqual({ value: got.value, error: got.error }, { value: expected.value, error: expected.error }, `${row.why} (seed ${seed})`);
      // The same bindings and imports, of the same files, in the same order.
      const knowledge = (calls) => calls.filter(([what]) => what.includes('knowledge'));
      if (expected.error === undefined) assert.deepEqual(knowledge(got.calls), knowledge(expected.calls), row.why);
    }
  }
  const nested = await outcomeOf(scanFolder, NESTED, 1);
  assert.equal(nested.value.files.length, 159);
  assert.deepEqual(nested.value.files.slice(0, 2).map((f) => [f.relativePath, f.text]), [['a.txt', 'A'], ['sub/n0.txt', 'testo /kb/sub 0']]);
  assert.ok(nested.calls.filter(([what]) => what === 'read').length < 150 / 3 + 10, 'many files to a read');
});

// The abort comes while the call naming a path runs. Read last of all, the root's "txt" is the one
// file after whose read no scan looks at the signal again: both resolve.
test('an abort half-way ends the scan as the sequential scan ends, and no call starts after it', async () => {
  const points = ['/kb', '/kb/one.docx', '/kb/sub', '/kb/sub/n75.txt', '/kb/sub/two.DOCX', '/kb/sub/deep', '/kb/sub/deep/four.docx', '/kb/sub/deep/z.md', '/kb/txt'];
  for (const abortAt of points) {
    const row = { ...NESTED, abortAt };
    const expected = await outcomeOf(referenceScan, row, 1);
    assert.equal(expected.error, abortAt === '/kb/txt' ? undefined : 'fermato', `reference, abort at ${abortAt}`);
    for (const seed of [1, 2, 3]) {
      const got = await outcomeOf(scanFolder, row, seed);
      assert.deepEqual({ value: got.value, error: got.error }, { value: expected.value, error: expected.error }, `abort at ${abortAt} (seed ${seed})`);
      assert.equal(got.calls.length, got.calls.abortedAt, `no call after the abort at ${abortAt} (seed ${seed})`);
    }
  }
  const before = world(NESTED, 1);
  const controller = new AbortController();
  controller.abort();
  await assert.rejects(scanFolder(before.shell, '/kb', { signal: controller.signal, sourceId: 'k-1' }), { name: 'AbortError' });
  assert.deepEqual(before.calls, []);
});

// The recovery's reply as the native side gives it: every record with its text or its cache's
// failure; asked for the texts of missing originals only, any other record with both null.
function recoveryReply(records, args) {
  if (args.missingTextsOnly !== true) return records;
  return records.map((r) => (r.originalStatus === 'missing' ? r : { ...r, text: null, cacheError: null }));
}

// The plain road: the sequential scan, the whole recovery reply and its check, the
// reconciliation, then one indexSource.
async function referenceIndex(w, store, source, records) {
  const scan = await referenceScan(w.shell, source.path, { recursive: source.scope !== 'flat', sourceId: source.id, signal: w.signal });
  if (scan.errors.some((error) => error.format === 'DOCX')) throw new Error('Importazione DOCX incompleta: indice precedente conservato');
  const checked = checkRecoveryReply(recoveryReply(records, {}), source.id);
  const counts = await store.indexSource(source, reconcileRecovered(source, scan.files, checked));
  return { fileCount: counts.documentCount, chunkCount: counts.chunkCount, readErrors: scan.errors };
}

async function indexedBy(road, row, seed) {
  const w = world(row, seed);
  const store = createDocumentStore({ yieldToPage: () => new Promise((resolve) => setImmediate(resolve)), sliceMs: 0 });
  const source = { id: 'k-1', name: 'Archivio', path: row.root ?? '/kb', scope: row.recursive === false ? 'flat' : 'recursive' };
  const records = row.records ?? [];
  let outcome;
  try {
    if (road === 'reference') {
      outcome = { value: await referenceIndex(w, store, source, records) };
    } else {
      // The page's own recovery wrapper and check, over a shell answering as the native side does.
      const shell = { ...w.shell, core: { invoke: async (cmd, args) => (cmd === 'recover_registered_docx_for_knowledge' ? recoveryReply(records, args) : w.shell.core.invoke(cmd, args)) } };
      const native = createNativeBridge({ globalObject: nativeWindow(), loadInterfaces: async () => shell });
      const bridge = {
        readKnowledgeFiles: (path, options) => scanFolder(w.shell, path, options),
        recoverRegisteredDocxForKnowledge: (...args) => native.recoverRegisteredDocxForKnowledge(...args),
      };
      outcome = { value: await createKnowledgeIndexer({ bridge, documentStore: store }).index(source, { signal: w.signal }) };
    }
  } catch (error) {
    outcome = { error: error.message ?? error };
  }
  const chunks = store.getChunks(['k-1']).map((c) => [c.chunkId, c.docId, c.text, c.normalizedText]);
  return { ...outcome, documents: JSON.stringify([...store.documents.entries()]), chunks };
}

const LONG = Array.from({ length: 40 }, (_, i) => `Paragrafo ${i} della penale: ${'consegna ritardata '.repeat(12 + i)}`).join('\n\n');
const GONE = {
  sourceId: 'k-1', documentId: ID(77), originalPath: '/kb/sub/vecchio.docx', cachedTextPath: '/cache/77',
  originalSha256: 'sha-77', text: 'Testo conservato nella cache', cacheError: null, originalStatus: 'missing',
};
// The records of NESTED's DOCX files, as the scan imported them (ids and digests as the fake's
// imports give them): present, two with their cached texts, one with a damaged cache, one whose
// original is no regular file any more.
const SCANNED = Object.keys(NESTED.docx).map((originalPath, i) => ({
  ...GONE, documentId: ID(i + 1), originalPath, cachedTextPath: `/cache/${i + 1}`, originalSha256: `sha-${i + 1}`,
  text: i === 2 ? null : NESTED.docx[originalPath], cacheError: i === 2 ? 'TXT cache danneggiato o non corrispondente' : null,
  originalStatus: i === 3 ? 'unavailable' : 'present',
}));

test('the indexing builds while it scans and ends with what the sequential scan and a plain indexSource give', async () => {
  const withLong = { ...NESTED, texts: { ...NESTED.texts, '/kb/sub/n9.txt': LONG, '/kb/b.MD': '   \n ' }, records: [GONE] };
  const rows = [
    { why: 'nested, a long text, a blank one and a DOCX served from the cache', ...withLong },
    { why: 'flat', ...withLong, recursive: false },
    { why: 'an unreadable file', ...withLong, texts: { ...withLong.texts, '/kb/sub/n7.txt': undefined } },
    { why: 'a DOCX that fails to import', ...withLong, docx: { ...NESTED.docx, '/kb/one.docx': new Error('Documento DOCX non valido') } },
    { why: 'a record present but not scanned', ...withLong, records: [{ ...GONE, originalStatus: 'present' }] },
    { why: 'a record unavailable and not scanned, its cache damaged', ...withLong, records: [GONE, { ...GONE, documentId: ID(78), originalPath: '/kb/sub/cartella.docx', text: null, cacheError: 'TXT cache danneggiato o non corrispondente', originalStatus: 'unavailable' }] },
    { why: 'scanned records, present with their texts or damaged caches', ...withLong, records: [GONE, ...SCANNED] },
    { why: 'scanned records in a flat folder', ...withLong, recursive: false, records: [GONE, ...SCANNED] },
    { why: 'a missing original whose cache is damaged', ...withLong, records: [...SCANNED, { ...GONE, text: null, cacheError: 'TXT cache vuoto' }] },
    { why: 'a missing original whose cache holds a blank text', ...withLong, records: [...SCANNED, { ...GONE, text: ' \n' }] },
    { why: 'a moved DOCX: missing, its digest scanned elsewhere', ...withLong, records: [...SCANNED, { ...GONE, originalSha256: 'sha-2' }] },
    { why: 'a missing original of a record the scan produced', ...withLong, records: [{ ...SCANNED[0], originalStatus: 'missing' }, GONE] },
    { why: 'a record of another source among scanned ones', ...withLong, records: [...SCANNED, { ...GONE, sourceId: 'k-2' }] },
    { why: 'a subfolder that cannot be listed', ...withLong, failListing: ['/kb/sub/deep'] },
    { why: 'an abort half-way', ...withLong, abortAt: '/kb/sub/two.DOCX' },
    { why: 'an empty folder', tree: { '/kb': [] }, texts: {}, docx: {} },
  ];
  for (const row of rows) {
    const expected = await indexedBy('reference', row, 1);
    for (const seed of [1, 2]) assert.deepEqual(await indexedBy('page', row, seed), expected, `${row.why} (seed ${seed})`);
  }
  const first = await indexedBy('page', rows[0], 1);
  assert.deepEqual(first.value.fileCount, 159);
  assert.ok(first.chunks.length > 160, 'the long text is cut into chunks');
  assert.equal((await indexedBy('page', rows[3], 1)).error, 'Importazione DOCX incompleta: indice precedente conservato');
});

test('a small folder\'s text files are shared among the reads that run side by side', async () => {
  const small = { tree: { '/kb': many('/kb', 6) }, texts: textsOf('/kb', 6), docx: {}, perRead: 99 };
  const got = await outcomeOf(scanFolder, small, 1);
  assert.deepEqual(got.calls.filter(([what]) => what === 'read').map((call) => call.length - 1), [3, 3]);
  assert.deepEqual(got.value.files.map((file) => file.text), Array.from({ length: 6 }, (_, i) => `testo /kb ${i}`));
});

test('a text read names as many files as come back in about 512 Ki characters, judged by the texts read so far', async () => {
  const long = (i) => `${i} `.padEnd(128 * 1024, 'a');
  const large = { tree: { '/kb': many('/kb', 40) }, texts: textsOf('/kb', 40, 'txt', long), docx: {}, perRead: 99 };
  for (const seed of [1, 2]) {
    const got = await outcomeOf(scanFolder, large, seed);
    const counts = got.calls.filter(([what]) => what === 'read').map((call) => call.length - 1);
    // The first calls, made before any text came back, name 8 files each; every later one 4.
    assert.ok(counts.slice(0, 2).every((count) => count <= 8), `${counts} (seed ${seed})`);
    assert.ok(counts.slice(2).every((count) => count <= 4), `${counts} (seed ${seed})`);
    assert.equal(counts.reduce((sum, count) => sum + count, 0), 40);
    assert.deepEqual(got.value.files.map((file) => file.text), Array.from({ length: 40 }, (_, i) => long(i)));
  }
});

test('a scan names the digest of each text it holds; a file still with those bytes comes back as the held text, many to a call', async () => {
  const long = (i) => `${i} `.padEnd(128 * 1024, 'a');
  const large = { tree: { '/kb': many('/kb', 40) }, texts: textsOf('/kb', 40, 'txt', long), docx: {}, perRead: 99, digests: true };
  const first = await outcomeOf(scanFolder, large, 1);
  assert.deepEqual(first.helds, first.helds.map(() => undefined), 'nothing is held at the first scan');
  const digest = (text) => createHash('sha256').update(text).digest('hex');
  assert.deepEqual(first.value.files.map((file) => file.sha256), Array.from({ length: 40 }, (_, i) => digest(long(i))));

  // The page holds its own copy of each text (here one of another form, as the store keeps it).
  const kept = new Map(first.value.files.map((file) => [file.path, { sha256: file.sha256, text: `${file.text}` }]));
  const changed = { ...large, texts: { ...large.texts, '/kb/n5.txt': 'cambiato' }, held: (path) => kept.get(path) };
  for (const seed of [1, 2]) {
    const again = await outcomeOf(scanFolder, changed, seed);
    const reads = again.calls.filter(([what]) => what === 'read');
    assert.ok(reads.length <= 2, `${reads.length} read calls (seed ${seed})`);
    const named = reads.flatMap((call, i) => call.slice(1).map((path, j) => [path, again.helds[i]?.[j]]));
    assert.deepEqual(named, first.value.files.map((file) => [file.path, file.sha256]));
    const files = again.value.files;
    assert.equal(files[5].text, 'cambiato');
    assert.equal(files[5].sha256, digest('cambiato'));
    for (const [i, file] of files.entries()) {
      if (i !== 5) assert.ok(file.text === kept.get(file.path).text && file.sha256 === kept.get(file.path).sha256, file.path);
    }
  }

  // A reply that calls a file unchanged when the page holds no such digest is a read error.
  const wrong = { ...large, held: (path) => (path === '/kb/n0.txt' ? { sha256: digest(long(0)), text: 'vecchio' } : undefined) };
  const lying = await outcomeOf(async (shell, root, options) => {
    const fs = { ...shell.fs, readTextFiles: async (paths, held) => (await shell.fs.readTextFiles(paths, held)).map((reply) => ({ ...reply, sha256: reply.sha256 && 'f'.repeat(64) })) };
    return scanFolder({ ...shell, fs }, root, options);
  }, wrong, 1);
  assert.deepEqual(lying.value.errors, [{ name: 'n0.txt', message: 'invalid reply from the shell' }]);
});
