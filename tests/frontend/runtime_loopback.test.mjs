// The client against a real loopback server through the page's own fetch (the road outside the
// desktop shell): pieces arrive as the server writes them, a stop closes the request on the
// server's side, and a closed port is an unreachable runtime.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { once } from 'node:events';
import { createLlamaServerClient, createRuntimeConfig, createRuntimeFetch } from '../../frontend/src/runtime/index.js';
import { contentEvent, modelList, rejection } from './runtime_support.mjs';

async function startServer(onChat) {
  const server = http.createServer((req, res) => {
    if (req.url === '/v1/models') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(modelList('loopback-model')));
      return;
    }
    if (req.url === '/v1/chat/completions' && req.method === 'POST') {
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (piece) => (body += piece));
      req.on('end', () => {
        res.writeHead(200, { 'Content-Type': 'text/event-stream' });
        onChat({ req, res, body: JSON.parse(body), headers: req.headers });
      });
      return;
    }
    res.writeHead(404, { 'Content-Type': 'application/json' });
    res.end('{"error":{"message":"File Not Found","code":404}}');
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return server;
}

function clientFor(port) {
  const config = createRuntimeConfig();
  config.llama.baseUrl = `http://127.0.0.1:${port}`;
  const runtimeFetch = createRuntimeFetch({ isNative: () => false });
  return createLlamaServerClient({ config, runtimeFetch });
}

// A server whose chat answer starts with one content event and then waits for the test.
async function serveChat(t, firstPiece) {
  const served = {};
  const server = await startServer((chat) => {
    served.chat = chat;
    chat.res.write(contentEvent(firstPiece));
  });
  t.after(() => {
    server.closeAllConnections();
    server.close();
  });
  served.client = clientFor(server.address().port);
  return served;
}

test('a streamed answer arrives in pieces, each before the server writes the next', async (t) => {
  const served = await serveChat(t, 'Buon');
  const { client } = served;
  const iterator = client.stream({ payload: [{ role: 'user', content: 'Ciao' }] }, [], {})[Symbol.asyncIterator]();
  assert.deepEqual(await iterator.next(), { value: 'Buon', done: false });
  const { chat } = served;
  assert.equal(chat.body.model, 'loopback-model');
  assert.equal(chat.headers.accept, 'text/event-stream');
  assert.equal(chat.headers['content-type'], 'application/json');
  const second = iterator.next();
  chat.res.write(contentEvent('giorno'));
  assert.deepEqual(await second, { value: 'giorno', done: false });
  const end = iterator.next();
  chat.res.end('data: [DONE]\n\n');
  assert.deepEqual(await end, { value: undefined, done: true });
});

test('stopping during the read closes the request on the server side', async (t) => {
  const served = await serveChat(t, 'parziale');
  const { client } = served;
  const controller = new AbortController();
  const iterator = client.stream({ payload: [] }, [], { signal: controller.signal })[Symbol.asyncIterator]();
  assert.equal((await iterator.next()).value, 'parziale');
  const { chat } = served;
  const pending = rejection(iterator.next());
  const closed = once(chat.res, 'close');
  controller.abort();
  const error = await pending;
  assert.equal(error.name, 'AbortError');
  await closed;
  assert.equal(chat.res.writableFinished, false, 'the server never finished the answer');
});

test('a closed loopback port is an unreachable runtime', async () => {
  const server = await startServer(() => {});
  const port = server.address().port;
  await new Promise((resolve) => server.close(resolve));
  const health = await clientFor(port).health();
  assert.equal(health.status, 'offline');
  assert.deepEqual([health.error.code, health.error.message], ['RUNTIME_OFFLINE', 'Runtime locale non raggiungibile']);
});
