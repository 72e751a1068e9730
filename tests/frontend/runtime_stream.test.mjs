// The streamed chat completion: the event-stream table, the request the server receives, and how
// every end of a stream frees the body.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createLlamaServerClient, createRuntimeConfig } from '../../frontend/src/runtime/index.js';
import {
  FakeClock,
  MODEL_ID,
  ROLE_EVENT,
  chunkedBody,
  collect,
  contentEvent,
  encoder,
  fakeFetch,
  jsonResponse,
  modelList,
  rejection,
  sseResponse,
} from './runtime_support.mjs';

const USAGE_EVENT =
  'data: {"choices":[],"usage":{"completion_tokens":47,"prompt_tokens":34,"total_tokens":81},' +
  '"timings":{"predicted_n":47,"predicted_per_second":2516.5}}\n\n';
const CONTEXT = { payload: [{ role: 'system', content: 'S' }, { role: 'user', content: 'Ciao' }] };

function chatClient(chunks) {
  const bodies = [];
  const server = fakeFetch({
    '/v1/models': () => jsonResponse(modelList()),
    '/v1/chat/completions': ({ signal }) => {
      const body = chunkedBody(typeof chunks === 'function' ? chunks() : chunks, signal);
      bodies.push(body);
      return sseResponse(body);
    },
  });
  const client = createLlamaServerClient({
    config: createRuntimeConfig(),
    runtimeFetch: server.runtimeFetch,
    timers: new FakeClock(),
  });
  return { client, server, bodies };
}

async function runStream(chunks) {
  const { client, bodies } = chatClient(chunks);
  const metrics = [];
  const pieces = [];
  let error = null;
  try {
    for await (const piece of client.stream(CONTEXT, [], { onMetrics: (m) => metrics.push(m) })) pieces.push(piece);
  } catch (failure) {
    error = failure;
  }
  return { pieces, metrics, error, body: bodies[0] };
}

function splitBytes(text, ...cuts) {
  const bytes = encoder.encode(text);
  const points = [0, ...cuts, bytes.length];
  return points.slice(1).map((end, i) => bytes.slice(points[i], end));
}

const multiByte = contentEvent('così 🙂');
const emojiStart = encoder.encode(multiByte).indexOf(0xf0);
const iGrave = encoder.encode(multiByte).indexOf(0xc3);

const STREAM_CASES = [
  {
    name: 'the full server stream: role, content, finish, usage, end marker',
    chunks: [ROLE_EVENT, contentEvent('Buon'), contentEvent('giorno'), 'data: {"choices":[{"delta":{},"finish_reason":"stop"}]}\n\n', USAGE_EVENT, 'data: [DONE]\n\n'],
    pieces: ['Buon', 'giorno'],
    metrics: 1,
  },
  { name: 'a body closed without the end marker', chunks: [contentEvent('a'), contentEvent('b')], pieces: ['a', 'b'] },
  {
    name: 'a last event without its closing blank line',
    chunks: [contentEvent('a'), contentEvent('b').trimEnd()],
    pieces: ['a', 'b'],
  },
  { name: 'an end marker right after the colon', chunks: [contentEvent('a'), 'data:[DONE]\n\n', contentEvent('late')], pieces: ['a'] },
  {
    name: 'pieces after the end marker in the same read',
    chunks: [contentEvent('a') + 'data: [DONE]\n\n' + contentEvent('after')],
    pieces: ['a'],
  },
  {
    name: 'a remainder after the end marker is not parsed as text',
    chunks: [contentEvent('a') + 'data: [DONE]\n\n' + contentEvent('extra').trimEnd()],
    pieces: ['a'],
  },
  {
    name: 'a remainder after the end marker is not parsed as a bad event',
    chunks: [contentEvent('a') + 'data: [DONE]\n\ndata: {"choi'],
    pieces: ['a'],
  },
  {
    name: 'an event spread over three reads',
    chunks: (() => {
      const e = contentEvent('ciao mondo');
      return [e.slice(0, 7), e.slice(7, 30), e.slice(30)];
    })(),
    pieces: ['ciao mondo'],
  },
  {
    name: 'multi-byte characters cut between reads',
    chunks: splitBytes(multiByte, iGrave + 1, emojiStart + 2),
    pieces: ['così 🙂'],
  },
  {
    name: 'a blank line cut between reads',
    chunks: [contentEvent('a').slice(0, -1), '\n' + contentEvent('b')],
    pieces: ['a', 'b'],
  },
  {
    name: 'events separated by CR LF CR LF',
    chunks: [contentEvent('a').replace('\n\n', '\r\n\r\n') + contentEvent('b').replace('\n\n', '\r\n\r\n'), 'data: [DONE]\r\n\r\n'],
    pieces: ['a', 'b'],
  },
  {
    name: 'several data lines joined with a line break',
    chunks: ['data: {"choices":[{"delta":\ndata:    {"content":"x"}}]}\n\n'],
    pieces: ['x'],
  },
  {
    name: 'comment, event-name and id lines yield nothing',
    chunks: [':\n\n', 'event: ping\nid: 3\n\n', ': keep-alive\n\n', 'Data: {"bad"\n\n', contentEvent('ok')],
    pieces: ['ok'],
  },
  {
    name: 'invalid bytes become replacement characters',
    chunks: [encoder.encode('data: {"choices":[{"delta":{"content":"a'), new Uint8Array([0xff]), encoder.encode('b"}}]}\n\n')],
    pieces: ['a\uFFFDb'],
  },
  {
    name: 'the data of an event is not JSON',
    chunks: [contentEvent('a'), 'data: {"choices":\n\n'],
    pieces: ['a'],
    error: ['RUNTIME_BAD_RESPONSE', 'Stream del runtime non valido'],
  },
  {
    name: 'a bad last event without the end marker is parsed and fails',
    chunks: [contentEvent('a'), 'data: nope'],
    pieces: ['a'],
    error: ['RUNTIME_BAD_RESPONSE', 'Stream del runtime non valido'],
  },
  {
    name: 'an error member with a message',
    chunks: [contentEvent('a'), 'data: {"error":{"code":500,"message":"slot unavailable","type":"server_error"}}\n\n'],
    pieces: ['a'],
    error: ['RUNTIME_STREAM_ERROR', 'slot unavailable'],
  },
  {
    name: 'an error member without a message',
    chunks: ['data: {"error":true}\n\n'],
    pieces: [],
    error: ['RUNTIME_STREAM_ERROR', 'Errore durante la generazione'],
  },
];

test('event-stream table', async (t) => {
  for (const c of STREAM_CASES) {
    await t.test(c.name, async () => {
      const { pieces, metrics, error } = await runStream(c.chunks);
      assert.deepEqual(pieces, c.pieces);
      if (c.error) {
        assert.equal(error?.name, 'RuntimeError');
        assert.deepEqual([error.code, error.message, error.httpStatus], [...c.error, null]);
      } else {
        assert.equal(error, null);
      }
      assert.equal(metrics.length, c.metrics ?? 0);
    });
  }
});

test('the reader is cancelled at the end marker, so the rest of the body is never read', async () => {
  const { pieces, body } = await runStream([contentEvent('a'), 'data: [DONE]\n\n', contentEvent('never')]);
  assert.deepEqual(pieces, ['a']);
  assert.equal(body.cancelled, true);
});

test('metrics: usage and timings, the predicted_n fallback, and the report before the error test', async () => {
  const { metrics } = await runStream([
    USAGE_EVENT,
    'data: {"choices":[],"timings":{"predicted_n":5,"predicted_per_second":12.5}}\n\n',
    'data: {"choices":[],"usage":{"completion_tokens":"7"}}\n\n',
    'data: {"usage":{"completion_tokens":3},"error":{"message":"late failure"}}\n\n',
  ]);
  assert.deepEqual(
    metrics.map((m) => [m.generatedTokens, m.tokensPerSecond]),
    [
      [47, 2516.5],
      [5, 12.5],
      [null, null],
      [3, null],
    ],
  );
  assert.deepEqual(metrics[1].usage, null);
  assert.deepEqual(metrics[1].timings, { predicted_n: 5, predicted_per_second: 12.5 });
  assert.deepEqual(metrics[0].usage, { completion_tokens: 47, prompt_tokens: 34, total_tokens: 81 });
});

test('the chat request: path, headers, body keys in order, the cached model id and the evidence before the user turn', async () => {
  const { client, server } = chatClient(() => [contentEvent('x'), 'data: [DONE]\n\n']);
  const context = {
    payload: [
      { role: 'system', content: 'Prompt' },
      { role: 'user', content: 'prima', extra: 1 },
      { role: 'assistant', content: 'risposta' },
      { role: 'user', content: 'Domanda' },
    ],
  };
  const evidence = [{ snippet: { docName: 'Contratto.docx', docId: 'd1', text: ' Penale 10% ' } }];
  assert.deepEqual(await collect(client.stream(context, evidence, { requestId: 'req-1' })), ['x']);
  assert.deepEqual(await collect(client.stream(context, [], {})), ['x']);

  assert.deepEqual(
    server.calls.map((c) => [c.method, c.url]),
    [
      ['GET', 'http://127.0.0.1:8080/v1/models'],
      ['POST', 'http://127.0.0.1:8080/v1/chat/completions'],
      ['POST', 'http://127.0.0.1:8080/v1/chat/completions'],
    ],
  );
  const chat = server.calls[1];
  assert.deepEqual(chat.headers, { 'Content-Type': 'application/json', Accept: 'text/event-stream' });
  const body = JSON.parse(chat.body);
  assert.deepEqual(Object.keys(body), ['model', 'messages', 'temperature', 'top_p', 'max_tokens', 'stream', 'stream_options']);
  assert.deepEqual(body, {
    model: MODEL_ID,
    messages: [
      { role: 'system', content: 'Prompt' },
      { role: 'user', content: 'prima' },
      { role: 'assistant', content: 'risposta' },
      {
        role: 'system',
        content: 'Evidenze documentali autorizzate per questa richiesta:\n\n[Contratto.docx]\nPenale 10%',
      },
      { role: 'user', content: 'Domanda' },
    ],
    temperature: 0.7,
    top_p: 0.8,
    max_tokens: 512,
    stream: true,
    stream_options: { include_usage: true },
  });
  assert.equal(context.payload.length, 4, 'the context keeps its own payload');
  assert.equal(JSON.parse(server.calls[2].body).messages.length, 4);
});

test('a trailing "/" of the base URL is dropped once', async () => {
  const config = createRuntimeConfig();
  config.llama.baseUrl = 'http://127.0.0.1:8080/';
  const server = fakeFetch({ '/health': () => new Response('{"status":"ok"}') });
  const client = createLlamaServerClient({ config, runtimeFetch: server.runtimeFetch, timers: new FakeClock() });
  await client.health();
  assert.equal(server.calls[0].url, 'http://127.0.0.1:8080/health');
});

test('a failed model lookup ends the stream before any chat request', async () => {
  const server = fakeFetch({ '/v1/models': () => jsonResponse({ data: [] }) });
  const client = createLlamaServerClient({
    config: createRuntimeConfig(),
    runtimeFetch: server.runtimeFetch,
    timers: new FakeClock(),
  });
  const error = await rejection(collect(client.stream(CONTEXT, [], {})));
  assert.deepEqual([error.code, error.message], ['MODEL_UNAVAILABLE', 'Nessun modello caricato nel runtime locale']);
  assert.deepEqual(server.calls.map((c) => c.path), ['/v1/models']);
});

test('a consumer that stops early cancels the body', async () => {
  const { client, bodies } = chatClient([contentEvent('a'), contentEvent('b'), contentEvent('c')]);
  for await (const piece of client.stream(CONTEXT, [], {})) {
    assert.equal(piece, 'a');
    break;
  }
  assert.equal(bodies[0].cancelled, true);
});
