// The shell's plugins in the real application: a folder picked through the dialog (supplied by
// the test hook) is readable by the page and stays readable after a restart, nothing else is;
// the page's HTTP reaches loopback only and streams a response body.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtemp, mkdir, rm, truncate, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startApp } from './harness.mjs';

const work = await mkdtemp(path.join(tmpdir(), 'velt-e2e-plugins-'));
const appDir = path.join(work, 'app');
const picked = path.join(work, 'Documenti');
const other = path.join(work, 'Altro');
await mkdir(appDir);
await mkdir(path.join(picked, 'sub'), { recursive: true });
await mkdir(other);
await writeFile(path.join(picked, 'nota.txt'), 'ciao è');
await writeFile(path.join(other, 'segreto.txt'), 'no');

after(() => rm(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }));

const names = (entries) => entries.map((e) => e.name).sort();

test('a picked folder is granted, readable, and still granted after a restart', async () => {
  let app = await startApp({ dir: appDir, env: { VELT_TEST_PICK_FOLDER: picked } });
  try {
    const outside = await app.invoke('plugin:fs|read_dir', { path: picked });
    assert.equal(outside.ok, false, 'nothing is readable before the pick');
    const pick = await app.invoke('plugin:dialog|open', { options: { directory: true, recursive: true, title: 'Cartella' } });
    assert.deepEqual(pick, { ok: true, value: picked, json: JSON.stringify(picked) });
    const listed = await app.invoke('plugin:fs|read_dir', { path: picked });
    assert.equal(listed.ok, true, listed.error);
    assert.deepEqual(names(listed.value), ['nota.txt', 'sub']);
    const text = await app.invoke('plugin:fs|read_text_file', { path: path.join(picked, 'nota.txt') });
    assert.equal(Buffer.from(text.value, 'base64').toString('utf8'), 'ciao è');
    const refused = await app.invoke('plugin:fs|read_text_file', { path: path.join(other, 'segreto.txt') });
    assert.equal(refused.ok, false);
    assert.match(refused.error, /forbidden path/);
  } finally {
    await app.stop();
  }

  app = await startApp({ dir: appDir });
  try {
    const again = await app.invoke('plugin:fs|read_dir', { path: path.join(picked, 'sub') });
    assert.equal(again.ok, true, again.error);
    assert.deepEqual(again.value, []);
    const still = await app.invoke('plugin:fs|read_dir', { path: other });
    assert.equal(still.ok, false);
  } finally {
    await app.stop();
  }
});

test('file reads neither wait on a FIFO nor load a huge file; oversized or deep messages are refused', async () => {
  const dir = path.join(work, 'Ostili');
  await mkdir(dir);
  execFileSync('mkfifo', [path.join(dir, 'coda.txt')]);
  const huge = path.join(dir, 'enorme.txt');
  await writeFile(huge, '');
  await truncate(huge, 1024 ** 3);
  const app = await startApp({ dir: path.join(work, 'app-hostile'), env: { VELT_TEST_PICK_FOLDER: dir } });
  try {
    const pick = await app.invoke('plugin:dialog|open', { options: { directory: true, recursive: true } });
    assert.equal(pick.value, dir);
    const fifo = await app.invoke('plugin:fs|read_text_file', { path: path.join(dir, 'coda.txt') });
    assert.deepEqual([fifo.ok, fifo.error], [false, `Il percorso non indica un file regolare: ${path.join(dir, 'coda.txt')}`]);
    const big = await app.invoke('plugin:fs|read_text_file', { path: huge });
    assert.deepEqual([big.ok, big.error], [false, `File troppo grande (oltre 32 MiB): ${huge}`]);

    // Raw messages, as a page script could post them past the injected helper. The shell's answer
    // is the envelope's JSON text, carried as the message of the handler's rejection.
    // `build` is page code that makes the text (so megabytes need not cross WebDriver).
    const post = (build) =>
      app.executeAsync(
        `const done = arguments[0];
         const text = ${build};
         window.webkit.messageHandlers.velt.postMessage(text).then((a) => done({ fulfilled: String(a) }), (e) => done(JSON.parse(e.message)));`,
      );
    const large = await post(`'{"cmd":"no_such","args":{"pad":"' + 'x'.repeat(9 * 1024 * 1024) + '"}}'`);
    assert.deepEqual(large, { ok: false, error: 'invalid command call: message over 8388608 bytes' });
    const deep = await post(`'['.repeat(1000000)`);
    assert.deepEqual(deep, { ok: false, error: 'invalid command call: expected {"cmd": string, "args": object}' });
    // The window still answers.
    const listed = await app.invoke('plugin:fs|read_dir', { path: dir });
    assert.equal(listed.ok, true, listed.error);
    assert.deepEqual(names(listed.value), ['coda.txt', 'enorme.txt']);
  } finally {
    await app.stop();
  }
});

test('the page HTTP streams from loopback and refuses other addresses', async () => {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.write('uno ');
    setTimeout(() => res.end('due'), 50);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${server.address().port}/stream`;
  const app = await startApp();
  try {
    const body = await app.executeAsync(
      `const [url, done] = arguments;
       const call = (cmd, args) => window.__VELT_INTERNALS__.invoke(cmd, args);
       (async () => {
         const rid = await call('plugin:http|fetch', { clientConfig: { method: 'GET', url, headers: [], data: null } });
         const head = await call('plugin:http|fetch_send', { rid });
         let text = '';
         for (;;) {
           const piece = await call('plugin:http|fetch_read_body', { rid });
           if (piece.done) break;
           text += atob(piece.chunk);
         }
         return { status: head.status, text };
       })().then(done, (e) => done({ error: String(e) }));`,
      [url],
    );
    assert.deepEqual(body, { status: 200, text: 'uno due' });
    for (const refused of ['https://127.0.0.1:1/x', 'http://example.com/', 'http://127.0.0.1.example.com/']) {
      const r = await app.invoke('plugin:http|fetch', { clientConfig: { method: 'GET', url: refused, headers: [], data: null } });
      assert.equal(r.ok, false, refused);
      assert.match(r.error, /url not allowed on the configured scope/);
    }
  } finally {
    await app.stop();
    server.close();
  }
});
