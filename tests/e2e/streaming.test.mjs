// A streamed chat answer through the real application's HTTP bridge, against the stand-in server
// on a loopback port of its own: the page's HTTP module hands the answer over in pieces as the
// server sends them, and aborting the read ends the request on the server's side too.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { freePort, httpModuleName, startApp, waitFor } from './harness.mjs';
import { acceptedConnections, loggedRequests, socketCount, startStandIn } from './stand_in.mjs';

const work = await mkdtemp(path.join(tmpdir(), 'velt-e2e-streaming-'));
const model = path.join(work, 'model.gguf');
await writeFile(model, 'stand-in model\n');
after(() => rm(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }));

const httpModule = await httpModuleName();

// Page-side helpers, defined once per page: `window.__e2eStream.open(url, body)` posts through the
// page's own fetch and keeps the reader; `read()` takes one chunk and answers the chat deltas in
// it with the time they arrived; `abort()` aborts the request's signal.
const SETUP = `
  const [moduleName, done] = arguments;
  (async () => {
    const { fetch } = await import('/assets/' + moduleName);
    const decoder = new TextDecoder();
    let reader = null, controller = null, buffer = '';
    window.__e2eStream = {
      async open(url, body) {
        controller = new AbortController();
        const response = await fetch(url, {
          method: 'POST',
          headers: { 'content-type': 'application/json', accept: 'text/event-stream' },
          body: JSON.stringify(body),
          signal: controller.signal,
        });
        reader = response.body.getReader();
        buffer = '';
        return { status: response.status, type: response.headers.get('content-type') };
      },
      async read() {
        const { done, value } = await reader.read();
        if (done) return { done: true, at: performance.now() };
        buffer += decoder.decode(value, { stream: true });
        const events = buffer.split('\\n\\n');
        buffer = events.pop();
        const content = [];
        let end = false;
        for (const event of events) {
          const data = event.replace(/^data: /, '');
          if (data === '[DONE]') { end = true; continue; }
          const delta = JSON.parse(data).choices[0]?.delta;
          if (delta && typeof delta.content === 'string') content.push(delta.content);
        }
        return { done: false, at: performance.now(), content, end };
      },
      abort() { controller.abort(new DOMException('fermato', 'AbortError')); },
    };
    return true;
  })().then(done, (e) => done({ error: String(e) }));`;

const page = (app, script, args = []) =>
  app.executeAsync(
    `const done = arguments[arguments.length - 1];
     (async () => { ${script} })().then(done, (e) => done({ error: String(e && e.name) + ': ' + String(e && e.message) }));`,
    args,
  );

async function setUp(control) {
  const port = await freePort();
  const requestLog = path.join(work, `requests-${port}.jsonl`);
  const server = await startStandIn({
    model,
    port,
    control: { loadMs: 0, requestLog, ...control },
    controlFile: path.join(work, `control-${port}.json`),
  });
  const app = await startApp();
  assert.equal(await app.executeAsync(SETUP, [httpModule]), true);
  return { port, requestLog, server, app, url: `${server.base}/v1/chat/completions` };
}

const chatBody = (text) => ({ model: 'a', stream: true, messages: [{ role: 'user', content: text }] });

test('a streamed answer arrives in pieces, as the server sends them', async () => {
  const reply = 'Uno due tre quattro cinque';  // also the user message
  const delay = 150;
  const { server, app, url, requestLog } = await setUp({ pieceDelayMs: delay });
  try {
    const head = await page(app, 'return window.__e2eStream.open(...arguments);', [url, chatBody(reply)]);
    assert.deepEqual(head, { status: 200, type: 'text/event-stream' });

    const reads = [];
    for (;;) {
      const r = await page(app, 'return window.__e2eStream.read();');
      assert.equal(r.error, undefined, r.error);
      reads.push(r);
      if (r.done) break;
    }
    const withText = reads.filter((r) => !r.done && r.content.length > 0);
    assert.equal(withText.map((r) => r.content.join('')).join(''), reply);
    assert.ok(withText.length > 1, `the answer came in ${withText.length} read(s)`);
    assert.ok(reads.some((r) => r.end), 'the stream ended with [DONE]');
    // The server waits `delay` before each of its five pieces: the first and the last cannot
    // have reached the page at the same moment.
    const span = withText.at(-1).at - withText[0].at;
    assert.ok(span >= delay * (withText.length - 1) * 0.8, `pieces spread over ${span} ms`);

    const logged = (await loggedRequests(requestLog)).filter((r) => r.path === '/v1/chat/completions');
    assert.equal(logged.length, 1);
    assert.equal(logged[0].method, 'POST');
    // The log is written before the server reads a body; that the body arrived whole shows in the
    // answer, which the stand-in makes of the last user message.
    assert.equal(logged[0].headers['Content-Type'] ?? logged[0].headers['content-type'], 'application/json');
  } finally {
    await app.stop();
    await server.stop();
  }
});

test('aborting a stream mid-answer ends the request on the server', async () => {
  // Four hundred pieces 50 ms apart: left alone the answer would take twenty seconds.
  const reply = Array.from({ length: 400 }, (_, i) => `parola${i}`).join(' ');
  const { server, app, url, port } = await setUp({ pieceDelayMs: 50 });
  try {
    const head = await page(app, 'return window.__e2eStream.open(...arguments);', [url, chatBody(reply)]);
    assert.equal(head.status, 200, JSON.stringify(head));
    const text = [];
    while (text.length < 2) {
      const r = await page(app, 'return window.__e2eStream.read();');
      assert.equal(r.done, false, 'the stream goes on');
      text.push(...r.content);
    }
    assert.deepEqual(text.slice(0, 2), ['parola0', ' parola1']);
    // The request is still open on the server while the page reads.
    assert.deepEqual(await acceptedConnections(port), ['ESTABLISHED']);
    const socketsWhileOpen = await socketCount(server.pid);

    const aborted = await page(
      app,
      `const s = window.__e2eStream;
       s.abort();
       try { await s.read(); return 'read on'; } catch (e) { return e.name + ': ' + e.message; }`,
    );
    assert.equal(aborted, 'AbortError: fermato');

    // The server saw the client go and closed its side: no connection left, only the listener.
    await waitFor(async () => (await acceptedConnections(port)).length === 0).catch(async () => {
      assert.fail(`the server still holds the request: ${await acceptedConnections(port)}`);
    });
    await waitFor(async () => (await socketCount(server.pid)) === socketsWhileOpen - 1);

    // The server is free for the next request, and the page's bridge too.
    const next = await page(app, 'return window.__e2eStream.open(...arguments);', [url, chatBody('ancora')]);
    assert.equal(next.status, 200);
    const rest = [];
    for (;;) {
      const r = await page(app, 'return window.__e2eStream.read();');
      if (r.done) break;
      rest.push(...r.content);
    }
    assert.equal(rest.join(''), 'ancora');
  } finally {
    await app.stop();
    await server.stop();
  }
});
