// A knowledge folder in the real application, driven as a person drives it: the folder dialog
// (answered by the test hook) picks a recursive folder with two text files and a DOCX in a
// subfolder, and the source is indexed with all three documents.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, mkdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { docx } from './docx.mjs';
import { click, shown, startApp, waitFor } from './harness.mjs';

const KNOWLEDGE = 'velt-chat-knowledge-v1';
const work = await mkdtemp(path.join(tmpdir(), 'velt-e2e-folder-'));
const folder = path.join(work, 'Archivio_Locale');
after(() => rm(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }));

const text = (app, id) => app.execute('return document.getElementById(arguments[0]).textContent', [id]);
const storedList = async (app, key) => JSON.parse((await app.execute('return localStorage.getItem(arguments[0])', [key])) ?? '[]');

test('a recursive folder with two text files and a DOCX in a subfolder is indexed through the dialog', async () => {
  await mkdir(path.join(folder, 'contratti'), { recursive: true });
  await writeFile(path.join(folder, 'note.txt'), 'Appunti sulla riunione di lunedì con il fornitore.\n');
  await writeFile(path.join(folder, 'elenco.md'), '# Elenco\n\nFornitori approvati per il magazzino.\n');
  await writeFile(path.join(folder, 'contratti', 'penale.docx'), docx('Penale di consegna', 'La penale per ritardata consegna del magazzino ammonta a 750 euro al giorno.'));
  const app = await startApp({ env: { VELT_TEST_PICK_FOLDER: folder } });
  try {
    await waitFor(async () => ['OFFLINE', 'PRONTO'].includes(await text(app, 'runtimeStatus')), 20000);

    await click(app, '#addKnowledgeBtn');
    await click(app, '#chooseKnowledgeFolder');
    await waitFor(async () => (await app.execute("return document.getElementById('folderPath').value")) === folder, 10000);
    assert.equal(await app.execute("return document.getElementById('folderName').value"), 'Archivio_Locale');
    await click(app, '#confirmKnowledge');
    await waitFor(async () => (await shown(app, '#knowledgeList .knowledge-meta')).includes('Pronto · 3 file'), 30000);
    const [source] = await storedList(app, KNOWLEDGE);
    assert.deepEqual([source.name, source.status, source.files, source.scope, source.sourceToken], ['Archivio_Locale', 'ready', 3, 'recursive', '@Archivio_Locale']);
  } finally {
    await app.stop();
  }
});
