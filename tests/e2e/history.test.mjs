// The history in the real application, kept in the page's database: an answer shows the passages
// it was given after the cited file changed and the application restarted; and an answered turn
// whose save has resolved is there after the whole application was killed at once, whenever
// that happens in the half second after. The stand-in server listens on the page's default
// address (127.0.0.1:8080); the tests run one at a time under the port lock.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, mkdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { click, shown, startApp, storedConversations, turnEnded, type, waitFor } from './harness.mjs';
import { childrenOf, portIsFree, startStandIn } from './stand_in.mjs';

const PORT = 8080;
const work = await mkdtemp(path.join(tmpdir(), 'velt-e2e-history-'));
after(() => rm(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }));

const text = (app, id) => app.execute('return document.getElementById(arguments[0]).textContent', [id]);
const storedSources = async (app) => JSON.parse((await app.execute("return localStorage.getItem('velt-chat-knowledge-v1')")) ?? '[]');

const CLAUSE = 'Clausola penale: in caso di recesso anticipato il fornitore versa una penale pari al 10% del canone annuo, entro trenta giorni dalla comunicazione scritta.';
const preamble = (count) => Array.from({ length: count }, (_, i) => `premessa ${i + 1} ${'testo di premessa '.repeat(4).trim()}`);
const contract = (top = []) => [...top, ...preamble(70), CLAUSE, ...preamble(5)].join('\n\n');
const QUESTION = '@Archivio_Locale quanto vale la penale di recesso anticipato?';

// The excerpts of the open conversation's answers as shown (passage and link), and the marks
// the first citation's Document Viewer shows.
const excerpts = (app) => shown(app, '#conversation .snippet-content');
async function citationMark(app) {
  await click(app, '#conversation button.citation');
  await waitFor(async () => app.execute("return document.getElementById('docViewer').hidden === false"), 10000);
  return app.execute("return document.querySelector('#dvBody mark')?.textContent ?? null");
}

test('an answer shows its own excerpts and marks after the cited file changed and a restart', async () => {
  await waitFor(() => portIsFree(PORT), 60000, 200).catch(() => assert.fail(`port ${PORT} is taken: this test needs it free`));
  const folder = path.join(work, 'Archivio_Locale');
  const file = path.join(folder, 'contratto.txt');
  await mkdir(folder, { recursive: true });
  await writeFile(file, contract());
  const model = path.join(work, 'model.gguf');
  await writeFile(model, 'stand-in model\n');
  const profile = path.join(work, 'profile-edit');
  const server = await startStandIn({ model, port: PORT, control: { loadMs: 0, reply: 'La penale è pari al 10% del canone annuo.' }, controlFile: path.join(work, 'control.json') });
  let app;
  try {
    app = await startApp({ dir: profile, env: { VELT_TEST_PICK_FOLDER: folder } });
    await waitFor(async () => (await text(app, 'runtimeStatus')) === 'PRONTO');
    await click(app, '#addKnowledgeBtn');
    await click(app, '#chooseKnowledgeFolder');
    await waitFor(async () => (await app.execute("return document.getElementById('folderPath').value")) === folder, 10000);
    await click(app, '#confirmKnowledge');
    await waitFor(async () => (await shown(app, '#knowledgeList .knowledge-meta')).includes('Pronto · 1 file'));
    const indexedAt = (await storedSources(app))[0].lastIndexedAt;

    await type(app, '#composer', QUESTION);
    await click(app, '#send');
    await waitFor(async () => (await storedConversations(app))[0]?.messages?.[1]?.status === 'complete');
    await waitFor(async () => (await text(app, 'send')) === '↑', 10000);
    const answer = (await storedConversations(app))[0].messages[1];
    const passages = answer.trace.filter((e) => e.snippet).map((e) => e.snippet.text);
    assert.ok(passages.some((p) => p.includes(CLAUSE)), 'the clause is among the excerpts');
    const before = await excerpts(app);
    assert.equal(before.length, passages.length);
    const mark = await citationMark(app);
    assert.equal(mark, answer.citations[0].highlight);
    await app.stop();

    // A paragraph added at the top of the file moves every chunk after it.
    await writeFile(file, contract([`Nota introduttiva. ${'aggiunta in testa al file '.repeat(40).trim()}`]));
    app = await startApp({ dir: profile, env: { VELT_TEST_PICK_FOLDER: folder } });
    await waitFor(async () => {
      const [source] = await storedSources(app);
      return source?.status === 'ready' && source.lastIndexedAt > indexedAt;
    });
    await waitFor(async () => (await shown(app, '#conversation button.citation')).length > 0, 20000);
    assert.deepEqual(await excerpts(app), before);
    assert.equal(await citationMark(app), mark);
  } finally {
    await app?.stop();
    await server.stop();
  }
});

// Every process of the application: velt_local and all its descendants (the web view's).
async function processTree(pid) {
  const all = [pid];
  for (let i = 0; i < all.length; i += 1) for (const child of await childrenOf(all[i])) all.push(child.pid);
  return all;
}

test('the whole application killed 0 to 500 ms after an answer was saved: every answered turn is there after the restart', async () => {
  const rounds = 24;
  const profile = path.join(work, 'profile-kill');
  let answered = 0;
  for (let round = 0; round <= rounds; round += 1) {
    const app = await startApp({ dir: profile });
    try {
      // The page is opened again in the development runtime once its first boot has ended: a page
      // that goes away with a database transaction in flight leaves the web view's database
      // unable to run another one until the application ends.
      await waitFor(async () => ['OFFLINE', 'PRONTO'].includes(await text(app, 'runtimeStatus')));
      const address = await app.command('GET', '/url');
      await app.command('POST', '/url', { url: `${address.split('?')[0]}?runtime=mock` });
      await waitFor(async () => (await text(app, 'runtimeStatus')) === 'SIMULATO' && (await app.execute("return document.getElementById('composer').disabled")) === false);
      const messages = (await storedConversations(app)).flatMap((c) => c.messages);
      const turns = messages.map((m) => (m.role === 'user' ? m.text : `${m.role} ${m.status}`));
      const expected = Array.from({ length: answered }, (_, n) => [`Domanda ${n}`, 'assistant complete']).flat();
      assert.deepEqual(turns, expected, `after the restart of round ${round}`);
      if (round === rounds) break;

      const pids = await processTree(await app.pid());
      const rows = await app.execute("return document.querySelectorAll('#conversation .message').length");
      await type(app, '#composer', `Domanda ${round}`);
      await click(app, '#send');
      await turnEnded(app, rows + 2);
      answered += 1;
      // The kill comes `delay` ms after the page's save resolved, from 0 to 500 ms over the rounds.
      await new Promise((resolve) => setTimeout(resolve, Math.round((500 * round) / (rounds - 1))));
      for (const pid of pids) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // already ended
        }
      }
    } finally {
      await app.stop();
    }
  }
});
