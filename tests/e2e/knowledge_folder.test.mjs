// A knowledge folder in the real application, driven as a person drives it, on one profile kept
// across restarts; the tests are one road and run in order. The folder dialog (answered by the
// test hook) picks a recursive folder with two text files and a DOCX in a subfolder; a question
// to the archive is answered with the DOCX cited; the DOCX is deleted and, after a restart, the
// folder still indexes and the answer still cites it from the verified cache; the folder is
// removed after the confirmation and retrieval, which still reads another folder, no longer
// finds it. The stand-in server listens on the page's default address (127.0.0.1:8080); the
// tests run one at a time under the port lock.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, mkdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { docx } from './docx.mjs';
import { click, shown, startApp, storedConversations, type, waitFor } from './harness.mjs';
import { loggedRequests, portIsFree, startStandIn } from './stand_in.mjs';

const PORT = 8080;
const KNOWLEDGE = 'velt-chat-knowledge-v1';
const PENALTY = 'La penale per ritardata consegna del magazzino ammonta a 750 euro al giorno.';
const QUESTION = '@Archivio_Locale a quanto ammonta la penale per ritardata consegna?';
const work = await mkdtemp(path.join(tmpdir(), 'velt-e2e-folder-'));
const folder = path.join(work, 'Archivio_Locale');
const docxPath = path.join(folder, 'contratti', 'penale.docx');
const notes = path.join(work, 'Appunti');
const profile = path.join(work, 'profile');
const model = path.join(work, 'model.gguf');
after(() => rm(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }));

before(async () => {
  await waitFor(() => portIsFree(PORT), 60000, 200).catch(() => assert.fail(`port ${PORT} is taken: these tests need it free`));
  await writeFile(model, 'stand-in model\n');
  await mkdir(path.join(folder, 'contratti'), { recursive: true });
  await writeFile(path.join(folder, 'note.txt'), 'Riunione di lunedì con il fornitore.\n');
  await writeFile(path.join(folder, 'elenco.md'), '# Elenco\n\nFornitori approvati dal magazzino.\n');
  await writeFile(docxPath, docx('Penale di consegna', PENALTY));
  await mkdir(notes);
  await writeFile(path.join(notes, 'orari.txt'), 'La consegna al magazzino avviene il martedì mattina.\n');
});

const text = (app, id) => app.execute('return document.getElementById(arguments[0]).textContent', [id]);
const storedList = async (app, key) => JSON.parse((await app.execute('return localStorage.getItem(arguments[0])', [key])) ?? '[]');
const sidebar = (app) => shown(app, '#knowledgeList .knowledge-item');

// Every text the notification line shows, in order (a notice lasts only a moment on screen).
const WATCH_TOASTS = `
  window.__toasts = [];
  const toast = document.getElementById('toast');
  new MutationObserver(() => { if (toast.textContent) window.__toasts.push(toast.textContent); })
    .observe(toast, { childList: true, subtree: true, characterData: true });`;
const toasts = (app) => app.execute('return window.__toasts');

// The stand-in answers every chat request with `reply` and logs what it received; the
// application starts on the kept profile once the stand-in is up.
async function start(pick) {
  const requestLog = path.join(work, `requests-${Date.now()}.jsonl`);
  const server = await startStandIn({ model, port: PORT, control: { loadMs: 0, requestLog, reply: 'Secondo il contratto la penale è di 750 euro al giorno.' }, controlFile: path.join(work, 'control.json') });
  let app;
  try {
    app = await startApp({ dir: profile, env: { VELT_TEST_PICK_FOLDER: pick } });
    await waitFor(async () => (await text(app, 'runtimeStatus')) === 'PRONTO');
    await app.execute(WATCH_TOASTS);
  } catch (error) {
    await app?.stop();
    await server.stop();
    throw error;
  }
  return {
    app,
    chats: async () => (await loggedRequests(requestLog)).filter((r) => r.path === '/v1/chat/completions').map((r) => JSON.parse(r.body)),
    async stop() {
      await app.stop();
      await server.stop();
    },
  };
}

// In a new conversation: types the question, sends it, waits until its answer is saved, and
// gives the answer's citations as shown.
async function ask(app, question) {
  const earlier = new Set((await storedConversations(app)).map((c) => c.id));
  await click(app, '#newChat');
  await type(app, '#composer', question);
  await click(app, '#send');
  await waitFor(async () => {
    const open = (await storedConversations(app)).find((c) => !earlier.has(c.id) && c.messages.some((m) => m.text === question));
    return open?.messages.filter((m) => m.role === 'assistant' && m.status === 'complete').length === 1;
  });
  await waitFor(async () => (await text(app, 'send')) === '↑', 10000);
  return shown(app, '#conversation .bubble:not(.user) .citation-list .citation');
}

// Through the knowledge dialog: "Scegli…" (answered by the test hook with `picked`), the name it
// proposes, "Aggiungi cartella".
async function addFolder(app, picked, name) {
  await click(app, '#addKnowledgeBtn');
  await click(app, '#chooseKnowledgeFolder');
  await waitFor(async () => (await app.execute("return document.getElementById('folderPath').value")) === picked, 10000);
  assert.equal(await app.execute("return document.getElementById('folderName').value"), name);
  await click(app, '#confirmKnowledge');
}

// The evidence message of a chat request (the system message right before the question).
const evidenceOf = (body) => body.messages.at(-2)?.role === 'system' ? body.messages.at(-2).content : '';

let firstIndexedAt;

test('a recursive folder with two text files and a DOCX in a subfolder is indexed through the dialog and the DOCX is cited', async () => {
  const run = await start(folder);
  const { app } = run;
  try {
    await addFolder(app, folder, 'Archivio_Locale');
    await waitFor(async () => (await shown(app, '#knowledgeList .knowledge-meta')).includes('Pronto · 3 file'));
    const [source] = await storedList(app, KNOWLEDGE);
    assert.deepEqual([source.name, source.status, source.files, source.scope, source.sourceToken], ['Archivio_Locale', 'ready', 3, 'recursive', '@Archivio_Locale']);
    assert.deepEqual((await toasts(app)).slice(-2), ['Indicizzazione in corso…', 'Indicizzati 3 file']);
    firstIndexedAt = source.lastIndexedAt;

    // A text file changed on disk: the item's refresh reads it again, and the next answer is
    // grounded in the new text, not the old.
    await writeFile(path.join(folder, 'note.txt'), 'Il deposito di Pavia chiude alle diciotto.\n');
    await click(app, '#knowledgeList .knowledge-item button[data-action="refresh"]');
    await waitFor(async () => (await toasts(app)).filter((t) => t === 'Indicizzati 3 file').length === 2);
    assert.equal((await ask(app, '@Archivio_Locale a che ora chiude il deposito di Pavia?'))[0], 'note.txt');
    const [asked] = await run.chats();
    assert.ok(evidenceOf(asked).includes('[note.txt]\nIl deposito di Pavia chiude alle diciotto.'), evidenceOf(asked));
    assert.ok(!evidenceOf(asked).includes('Riunione di lunedì'), evidenceOf(asked));

    assert.deepEqual(await ask(app, QUESTION), ['penale.docx']);
    const body = (await run.chats()).at(-1);
    assert.ok(evidenceOf(body).includes(`[penale.docx]\nPenale di consegna\n${PENALTY}`), evidenceOf(body));
    assert.deepEqual(body.messages.at(-1), { role: 'user', content: 'a quanto ammonta la penale per ritardata consegna?' });
  } finally {
    await run.stop();
  }
});

test('after the DOCX is deleted and the application restarted, the folder still indexes and the DOCX is cited from the cache', async () => {
  assert.ok(firstIndexedAt, 'the folder was added by the test before');
  await rm(docxPath);
  const run = await start(notes);
  const { app } = run;
  try {
    // The start-up refresh is silent: it shows in the stored source only.
    await waitFor(async () => {
      const [source] = await storedList(app, KNOWLEDGE);
      return source.status === 'ready' && source.lastIndexedAt > firstIndexedAt;
    });
    const [source] = await storedList(app, KNOWLEDGE);
    assert.deepEqual([source.files, source.errorCode], [3, null]);
    assert.deepEqual(await shown(app, '#knowledgeList .knowledge-meta'), ['Pronto · 3 file']);

    // The conversation open since the start was drawn before that refresh filled the store; its
    // citation and the last-source card follow what the store now holds.
    await waitFor(async () => (await shown(app, '#conversation .bubble:not(.user) .citation-list button.citation')).join('|') === 'penale.docx', 20000);
    assert.equal(await app.execute("return document.getElementById('sourceLink').hidden"), false);

    assert.deepEqual(await ask(app, QUESTION), ['penale.docx']);
    const [body] = await run.chats();
    assert.ok(evidenceOf(body).includes(`[penale.docx]\nPenale di consegna\n${PENALTY}`), evidenceOf(body));

    // The cited document opens with its text, served from the cache.
    await click(app, '#conversation button.citation');
    await waitFor(async () => !(await app.execute("return document.getElementById('docViewer').hidden")), 10000);
    assert.equal(await text(app, 'dvTitle'), 'penale.docx');
    assert.deepEqual(await shown(app, '#dvBadges .doc-badge'), ['fonte: Archivio_Locale', 'formato: Word (DOCX)']);
    assert.equal(await text(app, 'dvBody'), `Penale di consegna\n${PENALTY}`);
  } finally {
    await run.stop();
  }
});

test('a folder removed after the confirmation is no longer found by retrieval', async () => {
  assert.ok(firstIndexedAt, 'the folder was added by the test before');
  const run = await start(notes);
  const { app } = run;
  try {
    // A second folder keeps the archive searchable once the first has gone.
    await addFolder(app, notes, 'Appunti');
    await waitFor(async () => (await shown(app, '#knowledgeList .knowledge-meta')).join('|') === 'Pronto · 1 file|Pronto · 3 file');
    assert.deepEqual(await ask(app, QUESTION), ['penale.docx', 'orari.txt']);

    // Declined first, then confirmed.
    const removeButton = '#knowledgeList .knowledge-item:last-child button[title="Rimuovi"]';
    assert.equal(await app.execute('return document.querySelector(arguments[0]).getAttribute("aria-label")', [removeButton]), 'Rimuovi Archivio_Locale');
    await click(app, removeButton);
    await waitFor(() => app.command('GET', '/alert/text').catch(() => null), 10000);
    assert.equal(await app.command('GET', '/alert/text'), 'Rimuovere la cartella “Archivio_Locale”?');
    await app.command('POST', '/alert/dismiss', {});
    assert.equal((await storedList(app, KNOWLEDGE)).length, 2);
    await click(app, removeButton);
    await waitFor(() => app.command('GET', '/alert/text').catch(() => null), 10000);
    await app.command('POST', '/alert/accept', {});
    await waitFor(async () => (await storedList(app, KNOWLEDGE)).length === 1, 10000);
    assert.equal((await storedList(app, KNOWLEDGE))[0].name, 'Appunti');
    await waitFor(async () => (await toasts(app)).includes('Cartella rimossa'), 10000);
    assert.equal((await sidebar(app)).length, 1);

    assert.deepEqual(await ask(app, QUESTION), ['orari.txt']);
    const last = (await run.chats()).at(-1);
    assert.ok(evidenceOf(last).includes('[orari.txt]\nLa consegna al magazzino avviene il martedì mattina.'), evidenceOf(last));
    assert.equal(evidenceOf(last).includes('penale.docx') || evidenceOf(last).includes('750 euro'), false, evidenceOf(last));
  } finally {
    await run.stop();
  }
});
