// The first run in the real application, through the user interface only: the Model Manager
// panel installs the model from a loopback HTTPS server (its authority made for this run and
// trusted through the --automation-only VELT_TEST_DOWNLOAD_CA_FILE), the application starts the
// stand-in `llama-server` as its managed server on 18080, and the chat answers from it. Needs a
// build whose model address is https://127.0.0.1:18443/... and whose digest is that of
// "velt e2e model\n" (scripts/test.sh's debug configuration). The tests run one at a time under
// the port lock.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { click, startApp, storedConversations, type, waitFor } from './harness.mjs';
import { DOWNLOAD_PORT, MODEL_PATH, startModelHost } from './model_host.mjs';
import { commandLine, loggedRequests, modelBytes, modelFileName, portIsFree, processInfo, standInDir, stillRunning } from './stand_in.mjs';

const work = await mkdtemp(path.join(tmpdir(), 'velt-e2e-models-'));
const controlFile = path.join(work, 'control.json');
const requestLog = path.join(work, 'requests.jsonl');
const REPLY = 'Risposta dal modello gestito, in più pezzi.';
after(() => rm(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }));

// The model host. `serve` is what the next download gets (see model_host.mjs).
const serve = { body: modelBytes, pieces: 5, pauseMs: 400, drip: false };
let host;
before(async () => {
  for (const port of [18080, DOWNLOAD_PORT]) {
    await waitFor(() => portIsFree(port), 30000, 200).catch(() => assert.fail(`port ${port} is taken: these tests need it free`));
  }
  host = await startModelHost(work, serve);
  await writeFile(controlFile, JSON.stringify({ loadMs: 800, reply: REPLY, pieceDelayMs: 40, requestLog }));
});
after(() => host?.close());

const text = (app, css) => app.execute('const n = document.querySelector(arguments[0]); return n ? n.textContent : null', [css]);
const status = (app) => text(app, '.model-install-status');
const untilStatus = (app, wanted, ms = 30000) =>
  waitFor(async () => (await status(app)) === wanted, ms).catch(async () => assert.fail(`status "${await status(app)}", waited for "${wanted}"`));

// Every status line and every value of the bar, as the page showed them.
const WATCH_PANEL = `
  window.__statuses = [];
  window.__bar = [];
  const panel = document.querySelector('.model-install-panel');
  const status = panel.querySelector('.model-install-status');
  const bar = panel.querySelector('.model-install-progress');
  new MutationObserver(() => {
    if (window.__statuses.at(-1) !== status.textContent) window.__statuses.push(status.textContent);
  }).observe(status, { childList: true, characterData: true, subtree: true });
  new MutationObserver(() => window.__bar.push(bar.getAttribute('value'))).observe(bar, { attributes: true, attributeFilter: ['value'] });`;

const env = () => ({ VELT_TEST_DOWNLOAD_CA_FILE: host.ca, VELT_TEST_SIDECAR_DIR: standInDir, VELT_STAND_IN_CONTROL: controlFile });
const modelsDir = (app) => path.join(app.dir, 'data', 'app.velt.local', 'models');
const modelFiles = async (app) => (await readdir(modelsDir(app)).catch(() => [])).sort();

async function openPanel(app) {
  await waitFor(async () => (await text(app, '#runtimeStatus')) === 'OFFLINE', 20000);
  await click(app, '#modelTrigger');
  await click(app, '#manageModels');
  await app.execute(WATCH_PANEL);
  await untilStatus(app, 'Modello non installato.');
  assert.equal(await text(app, '.model-install-button'), 'Installa');
}

async function runtimeStatus(app) {
  const reply = await app.invoke('get_managed_runtime_status');
  assert.equal(reply.ok, true, reply.error);
  return reply.value;
}

test('from "no model" to a streamed answer: installed through the panel, started, switched to 18080; closing the window stops the server', async () => {
  Object.assign(serve, { body: modelBytes, pieces: 5, pauseMs: 400, drip: false });
  const app = await startApp({ env: env() });
  let server = null;
  try {
    await openPanel(app);
    await click(app, '.model-install-button');
    await untilStatus(app, 'Modello pronto · chat collegata.', 60000);

    const statuses = await app.execute('return window.__statuses');
    const isProgress = (s) => /^Download \d/.test(s);
    const downloading = statuses.filter(isProgress);
    assert.ok(downloading.length >= 2, `the download showed its progress: ${JSON.stringify(statuses)}`);
    assert.ok(downloading.every((s) => /^Download \d+\.\d% · 0\.0 \/ 0\.0 MiB$/.test(s)), JSON.stringify(downloading));
    assert.equal(downloading.at(-1), 'Download 100.0% · 0.0 / 0.0 MiB');
    assert.deepEqual(statuses.filter((s) => !isProgress(s) && s !== 'Modello non installato.'), [
      'Preparazione download...',
      'Verifica integrità SHA-256...',
      'Download verificato. Aggiornamento stato...',
      'Verifica del modello locale...',
      'Installato e verificato · pronto all\'avvio',
      'Modello verificato. Avvio e caricamento...',
      'Modello pronto · chat collegata.',
    ]);
    const bar = (await app.execute('return window.__bar')).filter((v) => v !== null).map(Number);
    assert.ok(bar.some((v) => v > 0 && v < 100), `the bar moved: ${JSON.stringify(bar)}`);
    assert.deepEqual(bar, [...bar].sort((a, b) => a - b), 'the bar only moved forward');
    assert.equal(await app.execute("return document.querySelector('.model-install-button').hidden"), true);
    assert.deepEqual(await modelFiles(app), [modelFileName]);
    assert.equal(await readFile(path.join(modelsDir(app), modelFileName), 'utf8'), modelBytes);
    assert.deepEqual(host.downloads.splice(0), [MODEL_PATH]);

    // The managed server is the stand-in, the application's own child.
    const running = await runtimeStatus(app);
    assert.equal(running.status, 'process_started');
    const info = await processInfo(running.pid);
    assert.equal(info.ppid, await app.pid());
    assert.equal((await commandLine(running.pid))[0], path.join(standInDir, 'llama-server'));
    server = { pid: running.pid, info };
    assert.equal(await text(app, '#runtimeStatus'), 'PRONTO');

    // A question goes to the managed server and its answer streams in.
    await type(app, '#composer', 'Chi risponde?');
    await click(app, '#send');
    const conversations = () => storedConversations(app);
    await waitFor(async () => (await conversations())[0]?.messages?.[1]?.status === 'complete', 30000);
    const answer = (await conversations())[0].messages[1];
    assert.equal(answer.text, REPLY);
    assert.deepEqual(answer.trace, [{ label: '[ROUTING]', value: 'llama-server' }]);
    const chats = (await loggedRequests(requestLog)).filter((r) => r.path === '/v1/chat/completions');
    assert.equal(chats.length, 1, 'the stand-in on 18080 answered the question');
    assert.deepEqual(JSON.parse(chats[0].body).messages.at(-1), { role: 'user', content: 'Chi risponde?' });

    // Closing the window ends the application and its server.
    await app.command('DELETE', '');
    assert.equal(await app.waitForExit(20000), 0);
    await waitFor(async () => !(await stillRunning(server.pid, server.info)), 10000).catch(() => assert.fail('the server outlived the application'));
    await waitFor(() => portIsFree(18080), 10000);
  } finally {
    await app.stop();
    if (server && (await stillRunning(server.pid, server.info))) process.kill(server.pid, 'SIGKILL');
  }
});

test('a served file with the wrong digest ends in the error text and leaves no model file and no server', async () => {
  const wrong = 'velt e2e mode!\n';
  Object.assign(serve, { body: wrong, pieces: 1, pauseMs: 50, drip: false });
  const app = await startApp({ env: env() });
  try {
    await openPanel(app);
    await click(app, '.model-install-button');
    const digest = createHash('sha256').update(wrong).digest('hex');
    await untilStatus(app, `Installazione non completata: Checksum SHA-256 non valido: ${digest}`);
    assert.equal(await text(app, '.model-install-button'), 'Riprova installazione');
    assert.ok((await app.execute('return window.__statuses')).includes('Errore durante il download.'));
    assert.deepEqual(await modelFiles(app), []);
    assert.equal((await runtimeStatus(app)).status, 'stopped');
    assert.equal(await portIsFree(18080), true);
    assert.equal(await text(app, '#runtimeStatus'), 'OFFLINE');
  } finally {
    await app.stop();
  }
});

test('cancelling mid-download ends in "Riprova installazione" and leaves no partial file', async () => {
  Object.assign(serve, { pauseMs: 150, drip: true });
  const app = await startApp({ env: env() });
  try {
    await openPanel(app);
    await click(app, '.model-install-button');
    await waitFor(async () => /^Download \d+\.\d% · 0\.0 \/ 1\.0 MiB$/.test(await status(app)) && (await modelFiles(app)).includes(`${modelFileName}.part`), 30000);
    await click(app, '.model-cancel-button');
    await untilStatus(app, 'Installazione non completata: Download annullato dall\'utente');
    assert.equal(await text(app, '.model-install-button'), 'Riprova installazione');
    assert.equal(await app.execute("return document.querySelector('.model-cancel-button').hidden"), true);
    const statuses = await app.execute('return window.__statuses');
    assert.ok(statuses.includes('Interruzione del download...'), JSON.stringify(statuses));
    assert.ok(statuses.includes('Download annullato.'), JSON.stringify(statuses));
    assert.deepEqual(await modelFiles(app), []);
    assert.equal((await runtimeStatus(app)).status, 'stopped');
  } finally {
    await app.stop();
  }
});
