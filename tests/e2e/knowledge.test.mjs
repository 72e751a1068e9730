// The knowledge commands in the real application: a folder granted through the dialog (supplied
// by the test hook) is bound, two DOCX files are imported through the bridge, one is deleted,
// and recovery still returns its text from the cache.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, mkdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { docx } from './docx.mjs';
import { startApp } from './harness.mjs';

const work = await mkdtemp(path.join(tmpdir(), 'velt-e2e-knowledge-'));
const folder = path.join(work, 'Contratti');
after(() => rm(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }));

test('bind, import two DOCX files, delete one, recover its text', async () => {
  await mkdir(folder);
  await writeFile(path.join(folder, 'fornitori.docx'), docx('Contratto fornitori', 'Scadenza 31 marzo'));
  await writeFile(path.join(folder, 'clienti.docx'), docx('Contratto clienti è'));
  const app = await startApp({ env: { VELT_TEST_PICK_FOLDER: folder } });
  try {
    const refused = await app.invoke('bind_knowledge_source_folder', { sourceId: 'k-1', folderPath: folder });
    assert.deepEqual([refused.ok, refused.error], [false, 'Cartella Knowledge non autorizzata']);

    const pick = await app.invoke('plugin:dialog|open', { options: { directory: true, recursive: true } });
    assert.equal(pick.value, folder);
    const bound = await app.invoke('bind_knowledge_source_folder', { sourceId: 'k-1', folderPath: folder });
    assert.equal(bound.json, JSON.stringify({ schemaVersion: 1, sourceId: 'k-1', folderPath: folder }));

    const imported = {};
    for (const name of ['fornitori.docx', 'clienti.docx']) {
      const r = await app.invoke('import_docx_for_knowledge', { path: path.join(folder, name), sourceId: 'k-1' });
      assert.equal(r.ok, true, r.error);
      assert.deepEqual(Object.keys(JSON.parse(r.json)), ['text', 'cachedTextPath', 'cacheHit', 'documentId', 'sourceId', 'originalPath', 'originalSha256']);
      assert.equal(r.value.cacheHit, false);
      imported[name] = r.value;
    }
    assert.equal(imported['fornitori.docx'].text, 'Contratto fornitori\nScadenza 31 marzo');
    const again = await app.invoke('import_docx_for_knowledge', { path: path.join(folder, 'clienti.docx'), sourceId: 'k-1' });
    assert.equal(again.value.cacheHit, true);
    assert.equal(again.value.documentId, imported['clienti.docx'].documentId);

    // Another spelling of a granted path would be registered where no listing finds it: refused.
    const spelt = await app.invoke('import_docx_for_knowledge', { path: `/proc/self/root${folder}/clienti.docx`, sourceId: 'k-1' });
    assert.deepEqual([spelt.ok, spelt.error], [false, 'Documento fuori dalle cartelle autorizzate']);

    const listed = await app.invoke('list_registered_docx_for_knowledge', { sourceId: 'k-1', folderPath: folder });
    assert.equal(listed.value.length, 2);

    await rm(path.join(folder, 'fornitori.docx'));
    const recovered = await app.invoke('recover_registered_docx_for_knowledge', { sourceId: 'k-1', folderPath: folder });
    assert.equal(recovered.ok, true, recovered.error);
    // Key order as the page sees it (WebDriver's own transfer of the value does not keep it).
    const byPath = Object.fromEntries(JSON.parse(recovered.json).map((r) => [path.basename(r.originalPath), r]));
    assert.equal(byPath['fornitori.docx'].originalStatus, 'missing');
    assert.equal(byPath['fornitori.docx'].text, imported['fornitori.docx'].text);
    assert.equal(byPath['fornitori.docx'].cacheError, null);
    assert.equal(byPath['clienti.docx'].originalStatus, 'present');
    assert.deepEqual(Object.keys(byPath['clienti.docx']), [
      'schemaVersion', 'documentId', 'sourceId', 'originalPath', 'cachedTextPath', 'originalSha256',
      'text', 'cacheError', 'originalStatus',
    ]);

    // Asked for the texts of missing originals only: the present original's element keeps its keys
    // with text and cacheError null, the missing one its verified text; a non-boolean is refused.
    const missingOnly = await app.invoke('recover_registered_docx_for_knowledge', { sourceId: 'k-1', folderPath: folder, missingTextsOnly: true });
    assert.equal(missingOnly.ok, true, missingOnly.error);
    const onlyByPath = Object.fromEntries(JSON.parse(missingOnly.json).map((r) => [path.basename(r.originalPath), r]));
    assert.deepEqual(onlyByPath['fornitori.docx'], byPath['fornitori.docx']);
    assert.deepEqual(onlyByPath['clienti.docx'], { ...byPath['clienti.docx'], text: null, cacheError: null });
    assert.deepEqual(Object.keys(onlyByPath['clienti.docx']), Object.keys(byPath['clienti.docx']));
    const plainAgain = await app.invoke('recover_registered_docx_for_knowledge', { sourceId: 'k-1', folderPath: folder, missingTextsOnly: false });
    assert.equal(plainAgain.json, recovered.json);
    const wrongType = await app.invoke('recover_registered_docx_for_knowledge', { sourceId: 'k-1', folderPath: folder, missingTextsOnly: 'sì' });
    assert.deepEqual([wrongType.ok, wrongType.error], [false, 'invalid args `missingTextsOnly` for command `recover_registered_docx_for_knowledge`: invalid type: string "sì", expected a boolean']);
  } finally {
    await app.stop();
  }
});

// Long texts cross the bridge exact: a DOCX of several megabytes of text with accented letters,
// typographic apostrophes and characters beyond the 16-bit range, imported, imported again from
// the cache and recovered once deleted; and many text files read in one call, the shell answering
// them in turns within its byte budget.
test('a long DOCX text and many text files read in one call come back exact', async () => {
  const long = path.join(work, 'Lunghi');
  await mkdir(path.join(long, 'note'), { recursive: true });
  const paragraphs = Array.from({ length: 6000 }, (_, i) => `Paragrafo ${i + 1}: l’attività è così 🙂 — 𝒳 ${'città '.repeat(i % 90)}fine.`);
  await writeFile(path.join(long, 'lungo.docx'), docx(...paragraphs));
  const expected = paragraphs.join('\n');
  assert.ok(Buffer.byteLength(expected) > 2_000_000);
  const texts = Array.from({ length: 120 }, (_, i) => `Nota ${i}: perché sì — ’${'è🙂'.repeat(4000 + i)}\r\n`);
  const files = texts.map((_, i) => path.join(long, 'note', `nota-${i}.txt`));
  await Promise.all(files.map((file, i) => writeFile(file, texts[i])));
  const app = await startApp({ env: { VELT_TEST_PICK_FOLDER: long } });
  try {
    assert.equal((await app.invoke('plugin:dialog|open', { options: { directory: true, recursive: true } })).value, long);
    const bound = await app.invoke('bind_knowledge_source_folder', { sourceId: 'k-long', folderPath: long });
    assert.equal(bound.ok, true, bound.error);
    const first = await app.invoke('import_docx_for_knowledge', { path: path.join(long, 'lungo.docx'), sourceId: 'k-long' });
    assert.equal(first.ok, true, first.error);
    assert.equal(first.value.cacheHit, false);
    assert.ok(first.value.text === expected, 'the extracted text is exact');
    const cached = await app.invoke('import_docx_for_knowledge', { path: path.join(long, 'lungo.docx'), sourceId: 'k-long' });
    assert.equal(cached.value.cacheHit, true);
    assert.ok(cached.value.text === expected, 'the cached text is exact');
    await rm(path.join(long, 'lungo.docx'));
    const recovered = await app.invoke('recover_registered_docx_for_knowledge', { sourceId: 'k-long', folderPath: long });
    assert.deepEqual(recovered.value.map((r) => r.originalStatus), ['missing']);
    assert.ok(recovered.value[0].text === expected, 'the recovered text is exact');

    const read = [];
    const answered = [];
    while (read.length < files.length) {
      const reply = await app.invoke('plugin:fs|read_text_file', { paths: files.slice(read.length) });
      assert.equal(reply.ok, true, reply.error);
      answered.push(reply.value.length);
      for (const one of reply.value) read.push(one.ok ? one.text : one.error);
    }
    assert.ok(answered.length > 1 && answered[0] < files.length, `answered in turns: ${answered}`);
    assert.deepEqual(read, texts);
  } finally {
    await app.stop();
  }
});
