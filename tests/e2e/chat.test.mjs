// A chat turn in the real application, driven as a person drives it: a question typed into the
// composer and the send button clicked through WebDriver. The stand-in server listens on the
// page's default address (127.0.0.1:8080); the tests run one at a time under the port lock.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { click, shown, startApp, storedConversations as stored, type, waitFor } from './harness.mjs';
import { acceptedConnections, loggedRequests, portIsFree, startStandIn } from './stand_in.mjs';

const PORT = 8080;
const work = await mkdtemp(path.join(tmpdir(), 'velt-e2e-chat-'));
const model = path.join(work, 'model.gguf');
await writeFile(model, 'stand-in model\n');
after(() => rm(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }));

// A loopback server of another origin that counts the requests it gets.
let beacon;
before(async () => {
  await waitFor(() => portIsFree(PORT), 60000, 200).catch(() => assert.fail(`port ${PORT} is taken: these tests need it free`));
  const hits = [];
  const server = createServer((req, res) => {
    hits.push(req.url);
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  beacon = { url: `http://127.0.0.1:${server.address().port}`, hits, close: () => new Promise((r) => server.close(r)) };
});
after(() => beacon?.close());


async function booted(app, status) {
  await waitFor(async () => (await app.execute("return document.getElementById('runtimeStatus').textContent")) === status);
}

// Records the answer's text each time the conversation changes, from the last assistant row.
const WATCH_ANSWER = `
  window.__renders = [];
  const list = document.getElementById('conversation');
  new MutationObserver(() => {
    const rows = list.querySelectorAll('.message .bubble:not(.user) .text-content');
    const text = rows.length ? rows[rows.length - 1].textContent : null;
    if (text !== null && text !== window.__renders.at(-1)) window.__renders.push(text);
  }).observe(list, { childList: true, subtree: true, characterData: true });`;

async function standIn(control) {
  const requestLog = path.join(work, `requests-${Date.now()}.jsonl`);
  const server = await startStandIn({ model, port: PORT, control: { loadMs: 0, requestLog, ...control }, controlFile: path.join(work, 'control.json') });
  return { server, requestLog };
}

test('a typed question streams its answer into the page and both messages are saved "complete"', async () => {
  const words = Array.from({ length: 24 }, (_, i) => `parola${i}`).join(' ');
  const reply = `**Risposta** in più parti: ${words}. ![traccia](${beacon.url}/pixel.png) [modalità](?runtime=mock)`;
  // Half a second between pieces, so a loaded machine still renders several of them apart.
  const { server, requestLog } = await standIn({ reply, pieceDelayMs: 500 });
  const app = await startApp();
  try {
    await booted(app, 'PRONTO');
    await app.execute(WATCH_ANSWER);
    await type(app, '#composer', 'Quanto vale la penale?');
    await click(app, '#send');
    await waitFor(async () => (await stored(app))[0]?.messages?.[1]?.status === 'complete');

    const [conversation] = await stored(app);
    assert.equal(conversation.title, 'Quanto vale la penale?');
    assert.equal(conversation.messages.length, 2);
    const [question, answer] = conversation.messages;
    assert.deepEqual([question.role, question.text, question.runtimeText], ['user', 'Quanto vale la penale?', 'Quanto vale la penale?']);
    assert.equal(answer.role, 'assistant');
    assert.equal(answer.text, reply);
    assert.equal(answer.status, 'complete');
    assert.deepEqual(answer.trace, [{ label: '[ROUTING]', value: 'llama-server' }]);

    // The answer grew on screen: several renders, each a beginning of the final text.
    const renders = await app.execute('return window.__renders');
    const finalText = `Risposta in più parti: ${words}.  modalità\n`;
    assert.equal(renders.at(-1), finalText);
    const growing = renders.filter((r) => r !== finalText && r.includes('parola') && finalText.startsWith(r.trimEnd()));
    assert.ok(growing.length >= 2, `the answer was rendered ${growing.length} time(s) on its way: ${JSON.stringify(renders)}`);
    assert.equal(await app.execute("return document.getElementById('composer').value"), '');

    // The link in the answer does not navigate; the image never reached its server.
    await click(app, '#conversation a');
    assert.equal(await app.execute('return location.search'), '');
    assert.equal(await app.execute("return document.getElementById('runtimeStatus').textContent"), 'PRONTO');
    assert.deepEqual(beacon.hits, []);

    const chats = (await loggedRequests(requestLog)).filter((r) => r.path === '/v1/chat/completions');
    assert.equal(chats.length, 1);
    const body = JSON.parse(chats[0].body);
    assert.deepEqual(body.messages.at(-1), { role: 'user', content: 'Quanto vale la penale?' });
    assert.equal(body.stream, true);
  } finally {
    await app.stop();
    await server.stop();
  }
});

test('the stop button mid-answer keeps the text so far "cancelled" and the server sees the connection closed', async () => {
  const reply = Array.from({ length: 400 }, (_, i) => `parola${i}`).join(' ');
  const { server } = await standIn({ reply, pieceDelayMs: 50 });
  const app = await startApp();
  try {
    await booted(app, 'PRONTO');
    await app.execute(WATCH_ANSWER);
    await type(app, '#composer', 'Una risposta lunga');
    await click(app, '#send');
    await waitFor(async () => ((await app.execute('return window.__renders.at(-1) || ""')).split(' ').length >= 5));
    assert.deepEqual(await acceptedConnections(PORT), ['ESTABLISHED'], 'the answer is still being streamed');
    assert.equal(await app.execute("return document.getElementById('send').getAttribute('aria-label')"), 'Interrompi generazione');
    await click(app, '#send');
    await waitFor(async () => (await stored(app))[0]?.messages?.[1]?.status === 'cancelled');

    const answer = (await stored(app))[0].messages[1];
    assert.ok(answer.text.startsWith('parola0 parola1 parola2 parola3'), answer.text);
    assert.ok(answer.text.length < reply.length, 'only part of the answer');
    assert.ok(reply.startsWith(answer.text));
    await waitFor(async () => (await acceptedConnections(PORT)).length === 0).catch(async () => {
      assert.fail(`the server still holds the request: ${await acceptedConnections(PORT)}`);
    });
    assert.ok((await shown(app, '#conversation .request-note')).includes('Generazione interrotta dall’utente.'));
    assert.equal(await app.execute("return document.getElementById('toast').textContent"), '');
    assert.equal(await app.execute("return document.getElementById('send').textContent"), '↑');
  } finally {
    await app.stop();
    await server.stop();
  }
});

test('with no server the turn ends with the notification and the error note', async () => {
  const app = await startApp();
  try {
    await booted(app, 'OFFLINE');
    await type(app, '#composer', 'Ci sei?');
    await click(app, '#send');
    await waitFor(async () => (await stored(app))[0]?.messages?.[1]?.status === 'error');
    await waitFor(async () => (await shown(app, '#conversation .request-note.error')).includes('Generazione interrotta per un errore.'));
    assert.equal(await app.execute("return document.getElementById('toast').textContent"), 'Richiesta non completata. Puoi riprovare.');
    assert.equal(await app.execute("return document.getElementById('runtimeStatus').textContent"), 'OFFLINE');
    assert.equal((await stored(app))[0].preview, 'Errore durante la generazione');
  } finally {
    await app.stop();
  }
});

// This machine's memory and first processor as the kernel reports them, written as the report does.
async function machineLines() {
  const meminfo = await readFile('/proc/meminfo', 'utf8');
  const gib = (Number(meminfo.match(/^MemTotal:\s+(\d+) kB$/m)[1]) * 1024) / (1024 * 1024 * 1024);
  const cpuinfo = await readFile('/proc/cpuinfo', 'utf8');
  const cpuModel = cpuinfo.match(/^model name\s*:\s*(.*)$/m)[1].trim();
  const cpuCount = cpuinfo.match(/^processor\s*:/gm).length;
  return { ram: `RAM totale: ${gib >= 10 ? gib.toFixed(1) : gib.toFixed(2)} GiB`, cpu: `CPU: ${cpuModel} · ${cpuCount} logical CPU` };
}

test('after a streamed answer the diagnostics report shows this machine and the turn\'s figures, and no path of the test', async () => {
  const { server } = await standIn({ reply: 'uno due tre', pieceDelayMs: 20 });
  const app = await startApp();
  try {
    await booted(app, 'PRONTO');
    await type(app, '#composer', 'Conta fino a tre');
    await click(app, '#send');
    await waitFor(async () => (await stored(app))[0]?.messages?.[1]?.status === 'complete');
    await click(app, '#settingsBtn');
    const report = () => app.execute("return document.getElementById('betaDiagnosticsText').textContent");
    await waitFor(async () => (await report()).startsWith('Velt'));
    const lines = (await report()).split('\n');
    const machine = await machineLines();
    assert.equal(lines[0], 'Velt 0.9.9-beta.1 BETA');
    assert.equal(lines[3], machine.ram);
    assert.match(lines[4], /^RAM disponibile: \d+\.\d+ GiB$/);
    assert.equal(lines[5], machine.cpu);
    assert.deepEqual(lines.slice(6, 9), ['Runtime: llama', 'Endpoint: http://127.0.0.1:8080', 'Stato runtime: ready']);
    assert.match(lines[13], /^Ultimo TTFT: \d+ ms$/);
    assert.match(lines[14], /^Durata ultima generazione: \d+ ms$/);
    // Three text pieces and the end: four tokens at the stand-in's fixed speed.
    assert.deepEqual(lines.slice(15), ['Token generati: 4', 'Velocità: 42.50 tok/s', 'Errori runtime recenti:', 'nessuno']);
    const text = lines.join('\n');
    for (const folder of [work, tmpdir()]) assert.ok(!text.includes(folder), `the report names ${folder}`);
  } finally {
    await app.stop();
    await server.stop();
  }
});
