// The application's roads walked end to end in one fresh profile, the way a person drives the
// window: start-up, the first run (the model installed through the Model Manager from the
// loopback HTTPS model host, the managed server started and confirmed), a recursive knowledge
// folder picked through the folder dialog, chat turns grounded in it (a citation opened in the
// Document Viewer, a strict question the folder cannot answer, an answer stopped midway), a
// restart that brings everything back and serves a deleted DOCX from the cache, and the shutdown.
//
// The test only clicks and types through WebDriver and reads the page's text and the processes;
// --automation serves the folder dialog (VELT_TEST_PICK_FOLDER), the stand-in server's folder
// (VELT_TEST_SIDECAR_DIR) and the model host's authority (VELT_TEST_DOWNLOAD_CA_FILE). Needs the
// build of scripts/test.sh (model address https://127.0.0.1:18443/..., digest of
// "velt e2e model\n") and ports 8080, 18080 and 18443 to itself. A screenshot of every step goes to
// $VELT_E2E_OUTPUT, else build/e2e-output/acceptance (not committed); the run prints the folder.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdir, mkdtemp, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { docx } from './docx.mjs';
import { click, screenshot, shown, startApp, type, waitFor } from './harness.mjs';
import { DOWNLOAD_PORT, startModelHost } from './model_host.mjs';
import { acceptedConnections, childrenOf, commandLine, loggedRequests, modelBytes, portIsFree, standInBinary, standInDir, stillRunning } from './stand_in.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const output = process.env.VELT_E2E_OUTPUT || path.join(repo, 'build', 'e2e-output', 'acceptance');
const work = await mkdtemp(path.join(tmpdir(), 'velt-e2e-acceptance-'));
const profile = path.join(work, 'profile');
const folder = path.join(work, 'Fornitura_Verona');
const controlFile = path.join(work, 'control.json');
const requestLog = path.join(work, 'requests.jsonl');

const DOCX_PARAGRAPHS = [
  'Contratto quadro di fornitura tra la società Alfa e il magazzino centrale di Verona, valido dal primo gennaio.',
  'Articolo 7. Penali',
  'La penale per ritardata consegna ammonta a 750 euro per ogni giorno lavorativo di ritardo, fino a un massimo di trenta giorni.',
  'Articolo 8. Recesso',
  'Ciascuna parte può recedere con preavviso scritto di novanta giorni, inviato con raccomandata alla sede legale.',
];
// The passage around the question's first word found in the DOCX: 120 characters before it to 220
// after its start.
const PASSAGE =
  'dro di fornitura tra la società Alfa e il magazzino centrale di Verona, valido dal primo gennaio.\n' +
  'Articolo 7. Penali\n' +
  'La penale per ritardata consegna ammonta a 750 euro per ogni giorno lavorativo di ritardo, fino a un massimo di trenta giorni.\n' +
  'Articolo 8. Recesso\n' +
  'Ciascuna parte può recedere con preavviso scritto di novanta giorni, inviato';
// The stand-in answers with the last user message, a word every 500 ms.
const QUESTION = 'Quale penale per ritardata consegna?';
const STRICT_QUESTION = 'Quanto pesa Giove?';
const LONG_QUESTION = `Descrivi con calma ogni fase del lavoro: ${Array.from({ length: 60 }, (_, i) => `fase${i + 1}`).join(' ')}`;
const STRICT_ANSWER = 'Informazione non disponibile nelle fonti documentali selezionate.';
const TITLE = 'Velt — 0.9.9 BETA';

let host;
before(async () => {
  for (const port of [8080, 18080, DOWNLOAD_PORT]) {
    await waitFor(() => portIsFree(port), 60000, 200).catch(() => assert.fail(`port ${port} is taken: this test needs it free`));
  }
  // Only the screenshots of an earlier walk go; the folder may be one of the user's choosing.
  await mkdir(output, { recursive: true });
  for (const name of await readdir(output)) if (/^\d\d-[a-z0-9-]+\.png$/.test(name)) await rm(path.join(output, name));
  console.log(`screenshots of the acceptance walk: ${output}`);
  await mkdir(profile);
  await mkdir(path.join(folder, 'contratti'), { recursive: true });
  await writeFile(path.join(folder, 'note.txt'), 'Riunione di lunedì con il fornitore: approvato il nuovo listino dei prezzi.\n');
  await writeFile(path.join(folder, 'magazzino.md'), '# Magazzino\n\nScaffali nuovi nel reparto nord, inventario a fine mese.\n');
  await writeFile(path.join(folder, 'contratti', 'penale.docx'), docx(...DOCX_PARAGRAPHS));
  await writeFile(controlFile, JSON.stringify({ loadMs: 800, pieceDelayMs: 500, requestLog }));
  host = await startModelHost(work, { body: modelBytes, pieces: 8, pauseMs: 500, drip: false });
});

// What is left running when a step failed midway is ended here.
let app = null;
const servers = [];
after(async () => {
  await app?.stop();
  for (const server of servers) if (await stillRunning(server.pid, server.info)) process.kill(server.pid, 'SIGKILL');
  await host?.close();
  await rm(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
});

const env = () => ({
  VELT_TEST_PICK_FOLDER: folder,
  VELT_TEST_SIDECAR_DIR: standInDir,
  VELT_STAND_IN_CONTROL: controlFile,
  VELT_TEST_DOWNLOAD_CA_FILE: host.ca,
});

const press = (css) => click(app, css);
const write = (css, keys) => type(app, css, keys);
const text = (css) => app.execute('const n = document.querySelector(arguments[0]); return n ? n.textContent : null', [css]);
const until = (what, wanted, ms = 60000) =>
  waitFor(async () => (await text(what)) === wanted, ms).catch(async () => assert.fail(`${what} reads "${await text(what)}", waited for "${wanted}"`));
const panelStatus = () => text('.model-install-status');
const sendLabel = () => app.execute("return document.getElementById('send').getAttribute('aria-label')");

// The conversation as the page shows it, one entry per message row.
const messages = () =>
  app.execute(`return [...document.querySelectorAll('#conversation .message')].map((row) => ({
    who: row.querySelector('.bubble.user') ? 'user' : 'assistant',
    text: row.querySelector('.text-content').textContent.trim(),
    trace: [...row.querySelectorAll('.trace-entry')].map((n) => n.textContent),
    snippets: [...row.querySelectorAll('.trace-snippet summary')].map((n) => n.textContent),
    citations: [...row.querySelectorAll('.citation')].map((n) => n.tagName.toLowerCase() + ': ' + n.textContent),
    notes: [...row.querySelectorAll('.request-note')].map((n) => n.textContent),
  }))`);
const lastAnswer = async () => (await messages()).filter((m) => m.who === 'assistant').at(-1) ?? null;
const idle = () => waitFor(async () => (await sendLabel()) === 'Invia messaggio' && (await text('#runtimeStatus')) === 'PRONTO');

// The inference servers the application started: its children running the stand-in.
async function managedServers() {
  const out = [];
  for (const child of await childrenOf(await app.pid())) {
    const argv = await commandLine(child.pid).catch(() => []);
    if (argv[0] === standInBinary) out.push({ ...child, argv });
  }
  return out;
}

async function sendQuestion(question) {
  await write('#composer', question);
  await press('#send');
}

// The panel from the model picker, after its check has shown `status` and the main button `button`.
async function openModelManager(status, button) {
  await press('#modelTrigger');
  await press('#manageModels');
  await waitFor(async () => (await panelStatus()) === status, 30000).catch(async () => assert.fail(`panel status "${await panelStatus()}"`));
  assert.equal(await text('.model-install-button'), button);
}

// Waits for the managed server's confirmation and returns the one server process behind it.
async function confirmedServer() {
  await until('.model-install-status', 'Modello pronto · chat collegata.', 240000);
  await until('#runtimeStatus', 'PRONTO');
  const running = await managedServers();
  assert.equal(running.length, 1, 'one inference server, started by the application');
  const [server] = running;
  servers.push(server);
  const flag = (name) => server.argv[server.argv.indexOf(name) + 1];
  assert.deepEqual([flag('--host'), flag('--port')], ['127.0.0.1', '18080']);
  assert.equal(await portIsFree(18080), false);
  // The chat confirmed the model that this server was started with.
  assert.match(flag('--alias'), /^velt-knowledge-[0-9a-f-]{36}$/);
  assert.equal(await text('#selectedModel'), flag('--alias'));
  // A click beside the picker closes its menu.
  await press('#systemMeta');
  await waitFor(async () => (await app.execute("return document.getElementById('modelTrigger').getAttribute('aria-expanded')")) === 'false', 10000);
  return server;
}

// Asks the DOCX question and checks the answer streamed in, grounded in the DOCX and citing it.
async function askAboutTheDocx() {
  const asked = (await loggedRequests(requestLog)).length;
  await sendQuestion(`@Archivio_Locale ${QUESTION}`);
  // Part of the answer is on screen before the rest has arrived.
  await waitFor(async () => {
    const answer = await lastAnswer();
    return answer && answer.text !== '' && answer.text !== QUESTION && QUESTION.startsWith(answer.text);
  }, 60000, 10).catch(async () => assert.fail(`no part of the answer was shown while it streamed; the last answer: ${JSON.stringify(await lastAnswer())}`));
  await idle();
  const answer = await lastAnswer();
  assert.equal(answer.text, QUESTION);
  assert.deepEqual(answer.trace, ['[SCOPE] @Archivio_Locale', '[RETRIEVAL] 1 evidenza/e recuperata/e', '[ROUTING] llama-server']);
  assert.deepEqual(answer.snippets, ['Estratto da: penale.docx▾']);
  assert.deepEqual(answer.citations, ['button: penale.docx']);
  assert.deepEqual(answer.notes, []);
  assert.equal(await text('#lastSourceTitle'), 'penale.docx');
  assert.match(await text('#lastSourceMeta'), /^Estratto doc-[0-9a-f-]{36}-chunk-1$/);

  // The model got the DOCX's text as evidence, then the question without its token.
  const chats = (await loggedRequests(requestLog)).slice(asked).filter((r) => r.path === '/v1/chat/completions');
  assert.equal(chats.length, 1);
  const sent = JSON.parse(chats[0].body).messages;
  assert.deepEqual(sent.at(-1), { role: 'user', content: QUESTION });
  assert.ok(
    sent.some((m) => m.role === 'system' && m.content.includes(DOCX_PARAGRAPHS[2])),
    `the request carries the DOCX passage: ${JSON.stringify(sent)}`,
  );
}

// Opens the last answer's citation and checks the viewer shows the DOCX with the passage marked.
async function openCitation() {
  await press('#conversation .message:last-child button.citation');
  await waitFor(async () => (await app.execute('return document.activeElement && document.activeElement.id')) === 'dvBody', 10000);
  assert.equal(await app.execute("return document.getElementById('docViewer').hidden"), false);
  assert.equal(await app.execute("return document.getElementById('defaultInspector').hidden"), true);
  assert.equal(await text('#dvTitle'), 'penale.docx');
  assert.deepEqual(await shown(app, '#dvBadges .doc-badge'), ['fonte: Fornitura_Verona', 'formato: Word (DOCX)']);
  assert.deepEqual(await shown(app, '#dvBody mark'), [PASSAGE]);
  assert.equal(await text('#dvBody'), DOCX_PARAGRAPHS.join('\n'));
}

// Closes the window as a person does and checks that the application ended cleanly with its server.
async function closeWindow(server) {
  await app.command('DELETE', '');
  assert.equal(await app.waitForExit(60000), 0);
  await waitFor(async () => !(await stillRunning(server.pid, server.info)), 20000).catch(() => assert.fail('the inference server outlived the application'));
  await waitFor(() => portIsFree(18080), 20000).catch(() => assert.fail('port 18080 is still taken'));
  assert.doesNotMatch(await app.output(), /Errore arresto llama-server/);
  await app.stop();
  app = null;
}

test('one profile through start-up, first run, a knowledge folder, chat turns, a restart and the shutdown', async (t) => {
  let failed = false;
  let shots = 0;
  const capture = async (name) => {
    shots += 1;
    const file = path.join(output, `${String(shots).padStart(2, '0')}-${name.replace(/[^a-z0-9]+/gi, '-').toLowerCase()}.png`);
    await screenshot(app, file).catch((error) => t.diagnostic(`no screenshot of "${name}": ${error.message}`));
  };
  // Each step ends with a screenshot of the window; after a failed step the others are skipped.
  const step = (name, fn) =>
    t.test(name, { skip: failed && 'an earlier step failed' }, async () => {
      try {
        await fn();
      } catch (error) {
        failed = true;
        throw error;
      } finally {
        if (app) await capture(name);
      }
    });

  await step('start-up: the window and the booted page, offline, with no server', async () => {
    app = await startApp({ dir: profile, env: env() });
    await until('#runtimeStatus', 'OFFLINE');
    assert.match(execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' }), new RegExp(`"${TITLE}"`));
    assert.equal(await text('#systemMeta'), '0.9.9-beta.1 BETA · Local-first · LINUX');
    assert.equal(await text('#selectedModel'), 'Runtime non disponibile');
    assert.equal(await text('#selectedMeta'), 'llama-server · offline');
    assert.equal(await text('#emptyState h1'), 'Parla con la tua conoscenza.');
    assert.equal(await app.execute("return document.getElementById('knowledgeEmpty').hidden"), false);
    assert.deepEqual(await shown(app, '#historyList .history-item'), []);
    assert.deepEqual(await managedServers(), []);
    assert.equal(await portIsFree(18080), true);
    assert.equal(await portIsFree(8080), true);
  });

  let server;
  await step('first run: the Model Manager installs the model with progress and starts the managed server', async () => {
    await openModelManager('Modello non installato.', 'Installa');
    await press('.model-install-button');
    // The download's progress as the panel shows it, read while the host sends the file in pieces.
    const seen = { statuses: new Set(), bar: new Set() };
    await waitFor(async () => {
      const now = await app.execute(`const panel = document.querySelector('.model-install-panel');
        return [panel.querySelector('.model-install-status').textContent, panel.querySelector('.model-install-progress').getAttribute('value')];`);
      seen.statuses.add(now[0]);
      if (now[1] !== null) seen.bar.add(Number(now[1]));
      return now[0] === 'Modello pronto · chat collegata.' || now[0].startsWith('Installazione non completata') || now[0].startsWith('Avvio non riuscito');
    }, 240000, 20);
    // Every other line that starts with "Download" is a progress line; the one after the check may
    // or may not be caught between two reads.
    const progress = [...seen.statuses].filter((s) => s.startsWith('Download') && s !== 'Download verificato. Aggiornamento stato...');
    assert.ok(progress.length >= 2, `the download showed its progress: ${JSON.stringify([...seen.statuses])}`);
    for (const line of progress) assert.match(line, /^Download \d+\.\d% · 0\.0 \/ 0\.0 MiB$/);
    assert.ok([...seen.bar].some((v) => v > 0 && v < 100), `the bar moved: ${JSON.stringify([...seen.bar])}`);
    assert.deepEqual(host.downloads, ['/Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf']);
    server = await confirmedServer();
    assert.equal(await app.execute("return document.querySelector('.model-install-button').hidden"), true);
    assert.equal(await app.execute("return document.getElementById('composer').disabled"), false);
    assert.equal(await text('#send'), '↑');
  });

  await step('knowledge folder: a recursive folder picked through the dialog is ready with its three files', async () => {
    await press('#addKnowledgeBtn');
    await press('#chooseKnowledgeFolder');
    await waitFor(async () => (await app.execute("return document.getElementById('folderPath').value")) === folder, 20000);
    assert.equal(await app.execute("return document.getElementById('folderName').value"), 'Fornitura_Verona');
    assert.equal(await app.execute("return document.getElementById('folderScope').value"), 'recursive');
    await press('#confirmKnowledge');
    await waitFor(async () => (await shown(app, '#knowledgeList .knowledge-meta')).includes('Pronto · 3 file'), 60000).catch(async () =>
      assert.fail(`the folder shows ${JSON.stringify(await shown(app, '#knowledgeList .knowledge-meta'))}`),
    );
    assert.deepEqual(await shown(app, '#knowledgeList .knowledge-name'), ['Fornitura_Verona']);
    assert.deepEqual(await shown(app, '#inspectorSources .inspector-source-item'), ['Fornitura_Verona3 file']);
    assert.equal(await app.execute("return document.getElementById('knowledgeEmpty').hidden"), true);
  });

  let kept;
  await step('chat turn: an archive question streams an answer citing the DOCX, and the citation opens the passage', async () => {
    await askAboutTheDocx();
    await openCitation();
    await press('#closeDocBtn');
    assert.equal(await app.execute("return document.getElementById('docViewer').hidden"), true);
  });

  await step('chat turn: a strict question the folder cannot answer gets the fixed answer without asking the server', async () => {
    const before = (await loggedRequests(requestLog)).length;
    await sendQuestion(`/strict @Archivio_Locale ${STRICT_QUESTION}`);
    await waitFor(async () => (await lastAnswer())?.text === STRICT_ANSWER);
    await idle();
    const answer = await lastAnswer();
    assert.deepEqual(answer.trace, [
      '[POLICY] STRICT',
      '[SCOPE] @Archivio_Locale',
      '[RETRIEVAL] Nessuna evidenza recuperata',
      '[ROUTING] Risposta deterministica · runtime non invocato',
    ]);
    assert.deepEqual([answer.citations, answer.notes], [[], []]);
    assert.equal(await text('#contextPolicy'), 'STRICT');
    assert.deepEqual((await loggedRequests(requestLog)).slice(before), [], 'the server got no request for the strict question');
  });

  await step('chat turn: Stop midway keeps the text streamed so far', async () => {
    await sendQuestion(LONG_QUESTION);
    const words = async () => {
      const answer = await lastAnswer();
      return answer && LONG_QUESTION.startsWith(answer.text) ? answer.text.split(' ').filter(Boolean).length : 0;
    };
    const early = await waitFor(words, 60000, 20);
    await waitFor(async () => (await words()) > early, 60000, 20);
    assert.equal(await sendLabel(), 'Interrompi generazione');
    assert.equal(await text('#runtimeStatus'), 'GENERAZIONE');
    assert.deepEqual(await acceptedConnections(18080), ['ESTABLISHED'], 'the answer is still being streamed');
    const before = (await lastAnswer()).text;
    await press('#send');
    await waitFor(async () => (await lastAnswer()).notes.length > 0);
    const answer = await lastAnswer();
    assert.deepEqual(answer.notes, ['Generazione interrotta dall’utente.']);
    assert.ok(answer.text.startsWith(before) && LONG_QUESTION.startsWith(answer.text) && answer.text.length < LONG_QUESTION.length, answer.text);
    kept = answer.text;
    await idle();
    await waitFor(async () => (await acceptedConnections(18080)).length === 0).catch(async () =>
      assert.fail(`the server still holds the request: ${await acceptedConnections(18080)}`),
    );
  });

  await step('preferences: the dark theme and a folder token among the favourites', async () => {
    await press('#themeBtn');
    await until('#toast', 'Tema chiaro', 10000);
    await press('#themeBtn');
    await until('#toast', 'Tema scuro', 10000);
    assert.equal(await app.execute('return document.documentElement.dataset.theme'), 'dark');
    await press('#openLibraryBtn');
    await press('#libraryContent .fav-btn[aria-label="Aggiungi @Fornitura_Verona ai preferiti"]');
    await waitFor(async () => (await shown(app, '#quickTools .tool')).includes('＋ @Fornitura_Verona'), 10000);
    await press('#closeLibraryBtn');
    assert.deepEqual(await shown(app, '#quickTools .tool'), ['＋ /confronta', '＋ @Archivio_Locale', '＋ @Fornitura_Verona', '＋ #tabella']);
  });

  await step('closing the window ends the application and its server', async () => {
    await capture('before closing');
    await closeWindow(server);
  });

  await step('restart: the conversation, the folder and the preferences are back, the folder re-indexed', async () => {
    // While the application is closed the DOCX goes and a text file comes.
    await rm(path.join(folder, 'contratti', 'penale.docx'));
    await writeFile(path.join(folder, 'turni.txt'), 'Turni del sabato: squadra A al mattino, squadra B al pomeriggio.\n');
    app = await startApp({ dir: profile, env: env() });
    await until('#runtimeStatus', 'OFFLINE');
    assert.deepEqual(await managedServers(), [], 'a start starts no server');
    assert.deepEqual(await shown(app, '#historyList .history-item-title'), [QUESTION]);
    const shownMessages = await messages();
    assert.deepEqual(
      shownMessages.map((m) => [m.who, m.text]),
      [
        ['user', `@Archivio_Locale ${QUESTION}`],
        ['assistant', QUESTION],
        ['user', `/strict @Archivio_Locale ${STRICT_QUESTION}`],
        ['assistant', STRICT_ANSWER],
        ['user', LONG_QUESTION],
        ['assistant', kept],
      ],
    );
    assert.deepEqual(shownMessages[1].citations.map((c) => c.replace(/^\w+: /, '')), ['penale.docx']);
    assert.deepEqual(shownMessages[5].notes, ['Generazione interrotta dall’utente.']);
    // The DOCX from the cache and the new text file: four documents.
    await waitFor(async () => (await shown(app, '#knowledgeList .knowledge-meta')).includes('Pronto · 4 file'), 60000).catch(async () =>
      assert.fail(`the folder shows ${JSON.stringify(await shown(app, '#knowledgeList .knowledge-meta'))}`),
    );
    assert.deepEqual(await shown(app, '#knowledgeList .knowledge-name'), ['Fornitura_Verona']);
    assert.equal(await app.execute('return document.documentElement.dataset.theme'), 'dark');
    assert.equal(await text('#themeBtn'), '☾');
    assert.deepEqual(await shown(app, '#quickTools .tool'), ['＋ /confronta', '＋ @Archivio_Locale', '＋ @Fornitura_Verona', '＋ #tabella']);
  });

  await step('restart: the managed server started again, the deleted DOCX is still cited from the cache', async () => {
    await openModelManager("Installato e verificato · pronto all'avvio", 'Avvia');
    await press('.model-install-button');
    server = await confirmedServer();
    await askAboutTheDocx();
    await openCitation();
  });

  await step('shutdown: closing the window ends the application with status 0, no server and a free port', async () => {
    await capture('before shutdown');
    await closeWindow(server);
    assert.deepEqual(await acceptedConnections(18080), []);
  });
});
