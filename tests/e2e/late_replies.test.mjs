// Bridge replies that come late, with other calls made while they are awaited, in the real window:
// every call is answered, every answer is shown and the application lives. The web view lets go of
// a script context it has not used for about ten seconds; a reply given long after its call must
// not depend on that context.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { click, element, httpModuleName, startApp, type, waitFor } from './harness.mjs';
import { loggedRequests, portIsFree, startStandIn } from './stand_in.mjs';

const work = await mkdtemp(path.join(tmpdir(), 'velt-e2e-late-'));
const model = path.join(work, 'model.gguf');
await writeFile(model, 'stand-in model\n');
after(() => rm(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }));

const httpModule = await httpModuleName();

// A loopback server that answers each request 10.5 to 14 s after it came, the body in two parts.
let slow;
before(async () => {
  const server = createServer((req, res) => {
    const delay = 10500 + Math.floor(Math.random() * 3500);
    const timer = setTimeout(() => {
      res.writeHead(200, { 'content-type': 'text/plain' });
      res.write(`risposta ${req.url.slice(1)} `);
      setImmediate(() => res.end(`dopo ${delay} ms`));
    }, delay);
    req.on('close', () => res.writableEnded || clearTimeout(timer));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  slow = { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
});
after(() => slow?.close());

// Starts `count` fetches at once through the page's HTTP module; each body is read as its head
// arrives. `window.__late` gathers the outcomes.
const FLOOD = `
  const [moduleName, base, count, done] = arguments;
  (async () => {
    const { fetch } = await import('/assets/' + moduleName);
    window.__late = [];
    for (let i = 0; i < count; i += 1) {
      fetch(base + '/' + i)
        .then(async (response) => window.__late.push({ i, status: response.status, text: await response.text() }))
        .catch((e) => window.__late.push({ i, error: String(e && e.message ? e.message : e) }));
    }
    return true;
  })().then(done, (e) => done({ error: String(e) }));`;

async function alive(app) {
  assert.equal(await app.exitStatus(), null, `the application ended:\n${(await app.output()).slice(-4000)}`);
}

test('thirty fetches answered 10-14 s late, three rounds: every body arrives and the application lives', async () => {
  const app = await startApp();
  try {
    for (let round = 1; round <= 3; round += 1) {
      assert.equal(await app.executeAsync(FLOOD, [httpModule, slow.url, 30]), true);
      const outcomes = await waitFor(async () => {
        await alive(app);
        const got = await app.execute('return window.__late');
        return got.length === 30 && got;
      }, 120000, 250);
      const failed = outcomes.filter((o) => o.error !== undefined || o.status !== 200);
      assert.deepEqual(failed, [], `round ${round}`);
      for (const o of outcomes) assert.match(o.text, new RegExp(`^risposta ${o.i} dopo \\d+ ms$`), `round ${round}`);
    }
    // The bridge still answers at once.
    const r = await app.invoke('get_system_diagnostics');
    assert.equal(r.ok, true, r.error);
    await alive(app);
  } finally {
    await app.stop();
  }
});

const PORT = 8080;
const ESCAPE = '\uE00C';

test('three chat turns whose first token comes after 12 s, with "Impostazioni" opened and closed while waiting', async () => {
  await waitFor(() => portIsFree(PORT), 60000, 200).catch(() => assert.fail(`port ${PORT} is taken: this test needs it free`));
  const requestLog = path.join(work, 'requests.jsonl');
  // A one-word answer is one piece: the stream's head comes at once and its first token 12 s later.
  const server = await startStandIn({
    model,
    port: PORT,
    control: { loadMs: 0, requestLog, reply: 'Risposta', pieceDelayMs: 12000 },
    controlFile: path.join(work, 'control.json'),
  });
  const app = await startApp();
  try {
    await waitFor(async () => (await app.execute("return document.getElementById('runtimeStatus').textContent")) === 'PRONTO');
    for (let turn = 1; turn <= 3; turn += 1) {
      const asked = (await loggedRequests(requestLog)).filter((r) => r.path === '/v1/chat/completions').length;
      await type(app, '#composer', `Domanda ${turn}`);
      await click(app, '#send');
      await waitFor(async () => (await loggedRequests(requestLog)).filter((r) => r.path === '/v1/chat/completions').length > asked);
      const sent = Date.now();
      // The person waits, then looks at the settings while the answer is still on its way: the
      // dialog's diagnostics and its "Aggiorna" are calls of the bridge made late in the wait.
      await waitFor(() => Date.now() - sent > 10500, 20000, 100);
      await click(app, '#settingsBtn');
      await waitFor(() => app.execute("return document.getElementById('settingsModal').open"), 30000);
      await click(app, '#refreshDiagnostics');
      await app.command('POST', `/element/${await element(app, '#closeSettings')}/value`, { text: ESCAPE });
      await waitFor(async () => !(await app.execute("return document.getElementById('settingsModal').open")), 30000);

      await waitFor(async () => {
        await alive(app);
        const answers = await app.execute(
          "return [...document.querySelectorAll('#conversation .message .bubble:not(.user) .text-content')].map((n) => n.textContent)",
        );
        return answers.length === turn && answers.every((a) => a.trim() === 'Risposta');
      }, 120000, 250);
      // The answer has ended when the composer takes questions again.
      await waitFor(() => app.execute("return !document.getElementById('composer').disabled"), 60000);
    }
    await alive(app);
  } finally {
    await app.stop();
    await server.stop();
  }
});
