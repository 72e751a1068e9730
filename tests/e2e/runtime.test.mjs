// The inference server owned by the real application: started, watched, waited for and stopped
// through the page's bridge with the stand-in `llama-server` as the sidecar; closing the window
// while it runs leaves no server behind. Binds 127.0.0.1:18080 (the tests run one at a time).
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { httpModuleName, startApp, waitFor } from './harness.mjs';
import { commandLine, modelBytes, modelFileName, portIsFree, processInfo, standInDir, stillRunning } from './stand_in.mjs';

const ENDPOINT = 'http://127.0.0.1:18080';
const ALIAS = /^velt-knowledge-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const work = await mkdtemp(path.join(tmpdir(), 'velt-e2e-runtime-'));
const appDir = path.join(work, 'app');
const modelsDir = path.join(appDir, 'data', 'app.velt.local', 'models');
const modelPath = path.join(modelsDir, modelFileName);
const controlFile = path.join(work, 'control.json');
const recordFile = path.join(work, 'record.json');

before(async () => {
  // Another run's server may still be going away; anything holding the port longer is an error.
  await waitFor(() => portIsFree(18080), 60000, 200).catch(() => assert.fail('port 18080 is taken: these tests need it free'));
  await mkdir(modelsDir, { recursive: true });
  await writeFile(modelPath, modelBytes);
  // A short loading phase, so the wait sees 503 before the server is ready.
  await writeFile(controlFile, JSON.stringify({ loadMs: 1500, record: recordFile }));
});
after(() => rm(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }));

const env = { VELT_TEST_SIDECAR_DIR: standInDir, VELT_STAND_IN_CONTROL: controlFile };

async function call(app, cmd) {
  const r = await app.invoke(cmd);
  assert.equal(r.ok, true, `${cmd}: ${r.error}`);
  return r;
}

// Starts the server through the bridge; answers its pid and what /proc saw of it.
async function startServer(app) {
  await rm(recordFile, { force: true });
  const started = await call(app, 'start_managed_runtime');
  assert.equal(started.value.status, 'process_started');
  const { pid } = started.value;
  assert.ok(Number.isInteger(pid) && pid > 0, `pid ${pid}`);
  assert.equal(started.json, JSON.stringify({ status: 'process_started', endpoint: ENDPOINT, pid }));
  const info = await processInfo(pid);
  assert.ok(info, `no process ${pid}`);
  assert.equal(info.ppid, await app.pid(), 'the server is the application\'s child');
  return { pid, info };
}

test('start, status, wait and stop through the bridge', async () => {
  const app = await startApp({ dir: appDir, env });
  try {
    const before = await call(app, 'get_managed_runtime_status');
    assert.equal(before.json, JSON.stringify({ status: 'stopped', endpoint: ENDPOINT, pid: null }));

    const { pid, info } = await startServer(app);
    const record = JSON.parse(await waitFor(() => readFile(recordFile, 'utf8').catch(() => null)));
    assert.equal(record.pid, pid);
    const argv = record.argv.slice(1);
    assert.deepEqual(argv.slice(0, 9), ['-m', modelPath, '-c', '4096', '--host', '127.0.0.1', '--port', '18080', '--alias']);
    const alias = argv[9];
    assert.match(alias, ALIAS);
    assert.equal(argv.length, 10);
    assert.equal(path.basename(record.argv[0]), 'llama-server');
    assert.equal((await commandLine(pid))[0], record.argv[0]);

    const status = await call(app, 'get_managed_runtime_status');
    assert.equal(status.json, JSON.stringify({ status: 'process_started', endpoint: ENDPOINT, pid }));

    const ready = await call(app, 'wait_managed_runtime_ready');
    assert.equal(ready.json, JSON.stringify({ status: 'ready', endpoint: ENDPOINT, modelId: alias }));
    // The server on the port is the one the application started.
    const models = await (await fetch(`${ENDPOINT}/v1/models`)).json();
    assert.equal(models.data[0].id, alias);

    const stopped = await call(app, 'stop_managed_runtime');
    assert.equal(stopped.json, JSON.stringify({ status: 'stopped', endpoint: ENDPOINT, pid: null }));
    await waitFor(async () => !(await stillRunning(pid, info)));
    assert.ok(await waitFor(() => portIsFree(18080)), 'port 18080 is free after the stop');
    const after = await call(app, 'get_managed_runtime_status');
    assert.equal(after.json, JSON.stringify({ status: 'stopped', endpoint: ENDPOINT, pid: null }));

    // A second stop with nothing running answers the same.
    const again = await call(app, 'stop_managed_runtime');
    assert.equal(again.json, JSON.stringify({ status: 'stopped', endpoint: ENDPOINT, pid: null }));
  } finally {
    await app.stop();
  }
});

// The user closes the window; the driver ends its session (the browser is told to quit).
const endings = [
  ['closing the window', (app) => app.command('DELETE', '/window')],
  ['ending the automation session', (app) => app.command('DELETE', '')],
];

for (const [how, end] of endings) test(`${how} with a running server leaves no server behind`, async () => {
  const app = await startApp({ dir: appDir, env });
  let server;
  try {
    server = await startServer(app);
    const ready = await call(app, 'wait_managed_runtime_ready');
    assert.equal(ready.value.status, 'ready');
    assert.ok(await stillRunning(server.pid, server.info));

    await end(app).catch(() => {
      // the application may end before the driver answers
    });
    assert.equal(await app.waitForExit(), 0, 'the application ends normally');
    await waitFor(async () => !(await stillRunning(server.pid, server.info))).catch(() => {
      assert.fail(`llama-server ${server.pid} still runs after the application ended`);
    });
    assert.ok(await waitFor(() => portIsFree(18080)), 'port 18080 is free after the exit');
  } finally {
    await app.stop();
    // Never leave a server holding the port for the next test, whatever happened above.
    if (server && (await stillRunning(server.pid, server.info))) process.kill(server.pid, 'SIGKILL');
  }
});

// The page's HTTP module as the page build named it (the same files the binary embeds).
const httpModule = await httpModuleName();

// One request through the page's own fetch (the shell's HTTP), read to its end.
const PAGE_FETCH = `
  const [moduleName, url, init, done] = arguments;
  (async () => {
    const { fetch } = await import('/assets/' + moduleName);
    const response = await fetch(url, init);
    return { status: response.status, headers: [...response.headers], text: await response.text() };
  })().then(done, (e) => done({ error: String(e) }));`;

test("the user's server settings break nothing, and only the shell's requests carry the server's key", async () => {
  assert.ok(httpModule, 'the page build (dist/assets) holds the HTTP module');
  // A key and a path prefix in the user's environment, as the server would read them.
  const app = await startApp({ dir: appDir, env: { ...env, LLAMA_API_KEY: 'wrong', LLAMA_ARG_API_PREFIX: '/x' } });
  // Another server on the loopback, one the user started: what reaches it.
  const seen = [];
  const other = createServer((req, res) => {
    seen.push(req.headers);
    res.end('altro');
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  const replies = [];
  let key = null;
  const remember = (r) => (replies.push(r.json), r);
  try {
    const { pid } = await startServer(app);
    const record = JSON.parse(await waitFor(() => readFile(recordFile, 'utf8').catch(() => null)));
    assert.equal(record.pid, pid);
    const keys = record.env.filter((e) => e.startsWith('LLAMA_'));
    assert.equal(keys.length, 1, `the server's LLAMA_ variables: ${keys.map((e) => e.split('=')[0])}`);
    key = keys[0].slice('LLAMA_API_KEY='.length);
    assert.match(key, /^[0-9a-f]{64}$/);

    remember(await call(app, 'get_managed_runtime_status'));
    const ready = remember(await call(app, 'wait_managed_runtime_ready'));
    assert.equal(ready.value.status, 'ready');

    const chat = (text) => ({
      method: 'POST',
      headers: { 'content-type': 'application/json', accept: 'text/event-stream' },
      body: JSON.stringify({ model: ready.value.modelId, stream: true, messages: [{ role: 'user', content: text }] }),
    });
    for (const base of [ENDPOINT, 'http://localhost:18080']) {
      const answer = await app.executeAsync(PAGE_FETCH, [httpModule, `${base}/v1/chat/completions`, chat('Ciao a tutti')]);
      assert.equal(answer.error, undefined, answer.error);
      assert.equal(answer.status, 200, `${base}: ${answer.text}`);
      const pieces = answer.text
        .split('\n\n')
        .filter((e) => e.startsWith('data: ') && e !== 'data: [DONE]')
        .map((e) => JSON.parse(e.slice(6)).choices[0]?.delta?.content)
        .filter((c) => typeof c === 'string');
      assert.equal(pieces.join(''), 'Ciao a tutti');
      assert.ok(answer.text.endsWith('data: [DONE]\n\n'));
      assert.ok(!JSON.stringify(answer).includes(key), 'the page never sees the key');
    }

    // Any other client on the loopback is refused.
    const plain = await fetch(`${ENDPOINT}/v1/chat/completions`, chat('Ciao'));
    assert.equal(plain.status, 401);
    assert.equal(await plain.text(), '{"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}}');

    const elsewhere = await app.executeAsync(PAGE_FETCH, [httpModule, `http://127.0.0.1:${other.address().port}/v1/models`, {}]);
    assert.equal(elsewhere.text, 'altro', JSON.stringify(elsewhere));
    assert.equal(seen.length, 1);
    assert.equal(seen[0].authorization, undefined, 'another port gets no key');

    remember(await call(app, 'stop_managed_runtime'));
    for (const reply of replies) assert.ok(!reply.includes(key), reply);
  } finally {
    await app.stop();
    const output = await app.output();
    if (key) assert.ok(!output.includes(key), 'no line the application wrote carries the key');
    await new Promise((resolve) => other.close(resolve));
  }
});
