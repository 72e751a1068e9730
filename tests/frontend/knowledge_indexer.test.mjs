import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createKnowledgeIndexer, normalizeFolderPath, reconcileRecovered } from '../../frontend/src/knowledge/indexer.js';
import { createDocumentStore } from '../../frontend/src/retrieval/store.js';

const ID_A = 'doc-aaaaaaaa-0000-4000-8000-000000000001';
const ID_B = 'doc-bbbbbbbb-0000-4000-8000-000000000002';
const ID_C = 'doc-cccccccc-0000-4000-8000-000000000003';

const source = (extra = {}) => ({ id: 'k-1', name: 'Archivio', path: '/docs', scope: 'recursive', ...extra });
const txt = (path, text) => ({ path, relativePath: path.split('/').pop(), name: path.split('/').pop(), text });
const scannedDocx = (path, documentId, sha, text = 'Testo DOCX presente') => ({
  path, relativePath: path.split('/').pop(), name: path.split('/').pop(), text, documentId, originalPath: path,
  cachedTextPath: `/cache/${documentId}.txt`, originalSha256: sha, cacheHit: false,
});
const record = (extra = {}) => ({
  sourceId: 'k-1', documentId: ID_B, originalPath: '/docs/sub/old.docx', originalStatus: 'missing',
  cacheError: null, text: 'Testo dalla cache', cachedTextPath: `/cache/${ID_B}.txt`, originalSha256: 'sha-b', ...extra,
});

test('the recovered records are reconciled with the scan, one rule per row', () => {
  const scanned = [txt('/docs/a.txt', 'alfa'), scannedDocx('/docs/now.docx', ID_A, 'sha-a')];
  const rows = [
    { why: 'a record of another source', records: [record({ sourceId: 'k-2' })], error: 'Fonte DOCX recuperata incoerente' },
    { why: 'a missing record', records: [null], error: 'Fonte DOCX recuperata incoerente' },
    { why: 'a path outside the folder', records: [record({ originalPath: '/other/x.docx' })], error: 'DOCX recuperato fuori dalla fonte' },
    { why: 'a sibling folder sharing the prefix', records: [record({ originalPath: '/docs2/x.docx' })], error: 'DOCX recuperato fuori dalla fonte' },
    { why: 'a ".." component', records: [record({ originalPath: '/docs/sub/../x.docx' })], error: 'Percorso DOCX recuperato non valido' },
    { why: 'a "." component', records: [record({ originalPath: '/docs/./x.docx' })], error: 'Percorso DOCX recuperato non valido' },
    { why: 'an empty component', records: [record({ originalPath: '/docs//x.docx' })], error: 'Percorso DOCX recuperato non valido' },
    { why: 'a subfolder document of a flat source', scope: 'flat', records: [record({ originalStatus: 'present' })], added: [] },
    { why: 'a record the scan produced (path)', records: [record({ originalPath: '/docs/now.docx', documentId: ID_C, originalStatus: 'present' })], added: [] },
    { why: 'a record the scan produced (id)', records: [record({ documentId: ID_A, originalStatus: 'present' })], added: [] },
    { why: 'present but not scanned', records: [record({ originalStatus: 'present' })], error: 'DOCX non letto dalla scansione: indice precedente conservato' },
    { why: 'a cache that cannot be verified', records: [record({ cacheError: 'digest mismatch' })], error: 'Cache DOCX non valida: indice precedente conservato' },
    { why: 'a blank cached text', records: [record({ text: '  \n ' })], error: 'Cache DOCX non valida: indice precedente conservato' },
    { why: 'no cached text', records: [record({ text: undefined })], error: 'Cache DOCX non valida: indice precedente conservato' },
    { why: 'moved: the same digest scanned under another path', records: [record({ originalSha256: 'sha-a' })], added: [] },
    { why: 'a duplicate id in the reply', records: [record(), record({ originalPath: '/docs/sub/other.docx' })], error: 'ID DOCX duplicato nel recupero' },
    { why: 'a deleted DOCX served from its cache', records: [record()], added: [{
      path: '/docs/sub/old.docx', originalPath: '/docs/sub/old.docx', relativePath: 'sub/old.docx', name: 'old.docx',
      text: 'Testo dalla cache', documentId: ID_B, cachedTextPath: `/cache/${ID_B}.txt`, originalSha256: 'sha-b',
      originalStatus: 'missing', cacheHit: true,
    }] },
  ];
  for (const row of rows) {
    const run = () => reconcileRecovered(source({ scope: row.scope ?? 'recursive' }), scanned, row.records);
    if (row.error) {
      assert.throws(run, { message: row.error }, row.why);
    } else {
      const entries = run();
      assert.deepEqual(entries.slice(0, 2), scanned, row.why);
      assert.deepEqual(entries.slice(2), row.added, row.why);
    }
  }
});

test('the folder path is compared in one form: the root, backslashes, trailing slashes', () => {
  assert.equal(normalizeFolderPath('/'), '/');
  assert.equal(normalizeFolderPath('C:\\Docs\\'), 'C:/Docs');
  assert.equal(normalizeFolderPath('/docs///'), '/docs');
  const fromRoot = reconcileRecovered(source({ path: '/' }), [], [record({ originalPath: '/x.docx' })]);
  assert.deepEqual(fromRoot.map((entry) => [entry.relativePath, entry.name]), [['x.docx', 'x.docx']]);
  const windows = reconcileRecovered(source({ path: 'C:\\Docs\\' }), [], [record({ originalPath: 'C:\\Docs\\sub\\a.docx' })]);
  assert.deepEqual(windows.map((entry) => [entry.relativePath, entry.name]), [['sub/a.docx', 'a.docx']]);
});

function fakeBridge({ scan, records = [], onScan } = {}) {
  const calls = [];
  return {
    calls,
    async readKnowledgeFiles(path, options) {
      calls.push(['scan', path, { recursive: options.recursive, sourceId: options.sourceId }]);
      onScan?.();
      if (scan instanceof Error) throw scan;
      return scan;
    },
    async recoverRegisteredDocxForKnowledge(sourceId, path, options) {
      calls.push(['recover', sourceId, path, options]);
      if (records instanceof Error) throw records;
      return records;
    },
  };
}

const immediateStore = () => createDocumentStore({ yieldToPage: async () => {} });

test('an indexing scans, recovers and hands the entries over, counting only documents with text', async () => {
  const documentStore = immediateStore();
  const bridge = fakeBridge({
    scan: { files: [txt('/docs/a.txt', 'alfa beta'), txt('/docs/empty.md', ''), scannedDocx('/docs/sub/now.docx', ID_A, 'sha-a')], errors: [{ name: 'x.txt', message: 'denied' }] },
    records: [record({ originalPath: '/docs/sub/now.docx', documentId: ID_A, originalStatus: 'present' }), record()],
  });
  const outcome = await createKnowledgeIndexer({ bridge, documentStore }).index(source({ scope: 'flat' }));
  assert.deepEqual(bridge.calls, [
    ['scan', '/docs', { recursive: false, sourceId: 'k-1' }],
    ['recover', 'k-1', '/docs', { missingTextsOnly: true }],
  ]);
  assert.equal(outcome.fileCount, 2);
  assert.ok(outcome.chunkCount >= 2);
  assert.deepEqual(outcome.readErrors, [{ name: 'x.txt', message: 'denied' }]);
  assert.deepEqual(documentStore.listBySource('k-1').map((document) => document.title).sort(), ['a.txt', 'now.docx']);
});

test('a failed step leaves the previous index of the source as it was', async () => {
  const documentStore = immediateStore();
  await documentStore.indexSource(source(), [txt('/docs/old.txt', 'indice precedente')]);
  const docxError = { files: [txt('/docs/a.txt', 'alfa')], errors: [{ name: 'bad.docx', format: 'DOCX', message: 'zip' }] };
  const rows = [
    { why: 'a DOCX import error', bridge: fakeBridge({ scan: docxError }), error: 'Importazione DOCX incompleta: indice precedente conservato', calls: ['scan'] },
    { why: 'a failed scan', bridge: fakeBridge({ scan: new Error('lettura negata') }), error: 'lettura negata', calls: ['scan'] },
    { why: 'a failed recovery', bridge: fakeBridge({ scan: { files: [], errors: [] }, records: new Error('registro illeggibile') }), error: 'registro illeggibile', calls: ['scan', 'recover'] },
    { why: 'an inconsistent record', bridge: fakeBridge({ scan: { files: [], errors: [] }, records: [record({ originalStatus: 'present' })] }), error: 'DOCX non letto dalla scansione: indice precedente conservato', calls: ['scan', 'recover'] },
  ];
  for (const row of rows) {
    await assert.rejects(createKnowledgeIndexer({ bridge: row.bridge, documentStore }).index(source()), { message: row.error }, row.why);
    assert.deepEqual(row.bridge.calls.map((call) => call[0]), row.calls, row.why);
    assert.deepEqual(documentStore.listBySource('k-1').map((document) => document.title), ['old.txt'], row.why);
  }
});

test('an aborted signal stops the indexing between its steps', async () => {
  const documentStore = immediateStore();
  const controller = new AbortController();
  const bridge = fakeBridge({ scan: { files: [txt('/docs/a.txt', 'alfa')], errors: [] }, onScan: () => controller.abort(new Error('interrotto')) });
  await assert.rejects(createKnowledgeIndexer({ bridge, documentStore }).index(source(), { signal: controller.signal }), { message: 'interrotto' });
  assert.deepEqual(bridge.calls.map((call) => call[0]), ['scan']);
  assert.deepEqual(documentStore.listBySource('k-1'), []);
});

test('the scan hands each text to the store as it arrives, and its entries keep none while the indexing goes on', async () => {
  const documentStore = immediateStore();
  const files = [txt('/docs/a.txt', 'alfa beta'), txt('/docs/b.txt', 'gamma')];
  const bridge = {
    async readKnowledgeFiles(path, { onFile }) {
      for (const file of files) onFile(file);
      return { files, errors: [] };
    },
    async recoverRegisteredDocxForKnowledge() {
      return [];
    },
  };
  const outcome = await createKnowledgeIndexer({ bridge, documentStore }).index(source());
  assert.equal(outcome.fileCount, 2);
  assert.deepEqual(files.map((file) => file.text), [undefined, undefined]);
  assert.deepEqual(documentStore.listBySource('k-1').map((document) => document.fullText), ['alfa beta', 'gamma']);
});

test('a refresh offers the scan each text the store holds, with the digest of the bytes it was read from', async () => {
  const documentStore = immediateStore();
  const scans = [];
  let files = [];
  const bridge = {
    async readKnowledgeFiles(path, { held, onFile }) {
      scans.push(['/docs/a.txt', '/docs/b.txt', '/docs/blank.txt', '/docs/now.docx', '/docs/new.txt'].map((p) => [p, held(p)]));
      for (const file of files) onFile(file);
      return { files, errors: [] };
    },
    async recoverRegisteredDocxForKnowledge() {
      return [];
    },
  };
  const indexer = createKnowledgeIndexer({ bridge, documentStore });
  files = [
    { ...txt('/docs/a.txt', 'alfa\r\nbeta  \n'), sha256: 'sha-a' },
    { ...txt('/docs/b.txt', 'gamma'), sha256: 'sha-b' },
    { ...txt('/docs/blank.txt', ' \n'), sha256: 'sha-blank' },
    scannedDocx('/docs/now.docx', ID_A, 'sha-docx'),
  ];
  await indexer.index(source());
  assert.deepEqual(scans[0].map(([, held]) => held), [undefined, undefined, undefined, undefined, undefined]);
  // The store keeps the normalised text; that is the text the scan gets back for a file whose bytes
  // are unchanged. Neither a blank text nor a DOCX is held.
  files = [{ ...txt('/docs/a.txt', 'alfa\nbeta'), sha256: 'sha-a' }, { ...txt('/docs/b.txt', 'delta'), sha256: 'sha-b2' }];
  await indexer.index(source());
  assert.deepEqual(scans[1], [
    ['/docs/a.txt', { sha256: 'sha-a', text: 'alfa\nbeta' }],
    ['/docs/b.txt', { sha256: 'sha-b', text: 'gamma' }],
    ['/docs/blank.txt', undefined],
    ['/docs/now.docx', undefined],
    ['/docs/new.txt', undefined],
  ]);
  await indexer.index(source());
  assert.deepEqual(scans[2].slice(0, 2), [
    ['/docs/a.txt', { sha256: 'sha-a', text: 'alfa\nbeta' }],
    ['/docs/b.txt', { sha256: 'sha-b2', text: 'delta' }],
  ]);
});
