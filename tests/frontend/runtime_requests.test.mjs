// Health, model lookup and chat requests: the status mapping, the three time-outs with their
// linked aborts, and a stop by the user during the request and during the read.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  RuntimeError,
  createLlamaServerClient,
  createRuntimeConfig,
  createRuntimeFetch,
  fetchWithTimeout,
  systemTimers,
} from '../../frontend/src/runtime/index.js';
import {
  FakeClock,
  ROLE_EVENT,
  contentEvent,
  fakeFetch,
  jsonResponse,
  liveBody,
  modelList,
  never,
  rejection,
  settle,
  sseResponse,
} from './runtime_support.mjs';

const CONTEXT = { payload: [{ role: 'user', content: 'Ciao' }] };
const LOADING_BODY = { error: { message: 'Loading model', type: 'unavailable_error', code: 503 } };

function setup(routes) {
  const clock = new FakeClock();
  const server = fakeFetch(routes);
  const client = createLlamaServerClient({ config: createRuntimeConfig(), runtimeFetch: server.runtimeFetch, timers: clock });
  return { clock, server, client };
}

function errorFacts(error) {
  return [error.name, error.code, error.message, error.httpStatus];
}

const refused = undefined; // no route: the fake refuses the connection

const STATUS_CASES = [
  {
    name: '503 with the server JSON',
    response: () => jsonResponse(LOADING_BODY, 503),
    health: { status: 'loading', httpStatus: 503 },
    error: ['RuntimeError', 'RUNTIME_LOADING', 'Loading model', 503],
  },
  {
    name: '503 with an empty body',
    response: () => new Response('', { status: 503 }),
    health: { status: 'loading', httpStatus: 503 },
    error: ['RuntimeError', 'RUNTIME_LOADING', 'Il modello è ancora in caricamento', 503],
  },
  {
    name: '404 with the server JSON',
    response: () => jsonResponse({ error: { message: 'File Not Found', type: 'not_found_error', code: 404 } }, 404),
    health: 'offline',
    error: ['RuntimeError', 'MODEL_UNAVAILABLE', 'File Not Found', 404],
  },
  {
    name: '404 with a body that gives nothing',
    response: () => new Response('   ', { status: 404 }),
    health: 'offline',
    error: ['RuntimeError', 'MODEL_UNAVAILABLE', 'Modello o endpoint non disponibile', 404],
  },
  {
    name: '500 with a JSON error',
    response: () => jsonResponse({ error: { code: 500, message: '[json.exception.parse_error.101] parse error' } }, 500),
    health: 'offline',
    error: ['RuntimeError', 'RUNTIME_HTTP_ERROR', '[json.exception.parse_error.101] parse error', 500],
  },
  {
    name: '500 with a plain-text body',
    response: () => new Response('  Internal Server Error\n', { status: 500 }),
    health: 'offline',
    error: ['RuntimeError', 'RUNTIME_HTTP_ERROR', 'Internal Server Error', 500],
  },
  {
    name: '400 with a top-level message',
    response: () => jsonResponse({ message: 'bad request' }, 400),
    health: 'offline',
    error: ['RuntimeError', 'RUNTIME_HTTP_ERROR', 'bad request', 400],
  },
  {
    name: '502 with JSON that has no message',
    response: () => jsonResponse({ detail: 'x' }, 502),
    health: 'offline',
    error: ['RuntimeError', 'RUNTIME_HTTP_ERROR', '{"detail":"x"}', 502],
  },
  {
    name: '502 with an empty body',
    response: () => new Response(null, { status: 502 }),
    health: 'offline',
    error: ['RuntimeError', 'RUNTIME_HTTP_ERROR', 'Errore HTTP 502 dal runtime locale', 502],
  },
  {
    name: 'a refused connection',
    response: refused,
    health: 'offline',
    error: ['RuntimeError', 'RUNTIME_OFFLINE', 'Runtime locale non raggiungibile', null],
  },
];

test('status mapping table for health, the model list and the chat request', async (t) => {
  for (const c of STATUS_CASES) {
    await t.test(c.name, async () => {
      const routes = c.response ? { '/health': c.response, '/v1/models': c.response, '/v1/chat/completions': c.response } : {};
      const { client } = setup(routes);

      const health = await client.health();
      if (c.health === 'offline') {
        assert.equal(health.status, 'offline');
        assert.deepEqual(errorFacts(health.error), c.error);
      } else {
        assert.deepEqual(health, c.health);
      }

      assert.deepEqual(errorFacts(await rejection(client.getModelInfo())), c.error);

      const { client: chat } = setup({ ...routes, '/v1/models': () => jsonResponse(modelList()) });
      assert.deepEqual(errorFacts(await rejection(chat.stream(CONTEXT, [], {}).next())), c.error);
    });
  }
});

test('a refused connection keeps the transport failure as the cause', async () => {
  const { client } = setup({});
  const { error } = await client.health();
  assert.ok(error instanceof RuntimeError);
  assert.equal(error.cause.message, 'error sending request: Connection refused (os error 111)');
});

test('health 200 is ready with its status; the unread body is released', async () => {
  let body;
  const { client } = setup({
    '/health': ({ signal }) => {
      body = liveBody(signal);
      body.push('{"status":"ok"}');
      return sseResponse(body);
    },
  });
  assert.deepEqual(await client.health(), { status: 'ready', httpStatus: 200 });
  assert.equal(body.cancelled, true);
});

test('a chat reply with status 204 has no readable stream', async () => {
  const { client } = setup({
    '/v1/models': () => jsonResponse(modelList()),
    '/v1/chat/completions': () => new Response(null, { status: 204 }),
  });
  assert.deepEqual(errorFacts(await rejection(client.stream(CONTEXT, [], {}).next())), [
    'RuntimeError',
    'RUNTIME_BAD_RESPONSE',
    'Il runtime non ha restituito uno stream leggibile',
    null,
  ]);
});

test('model lookup: the record, path segments, failures and the cache', async (t) => {
  const cases = [
    {
      name: 'the served alias with its meta',
      list: modelList('velt-knowledge-1', { size: 563968, n_params: 140992, n_ctx_train: 4096, ftype: 'all F32' }),
      model: {
        id: 'velt-knowledge-1',
        name: 'velt-knowledge-1',
        ownedBy: 'llamacpp',
        sizeBytes: 563968,
        parameterCount: 140992,
        trainingContext: 4096,
        rawMeta: { size: 563968, n_params: 140992, n_ctx_train: 4096, ftype: 'all F32' },
      },
    },
    {
      name: 'an id made of path segments, no meta, empty owner',
      list: { data: [{ id: 'models/org\\qwen3-4b.gguf/', owned_by: '' }] },
      model: {
        id: 'models/org\\qwen3-4b.gguf/',
        name: 'qwen3-4b.gguf',
        ownedBy: null,
        sizeBytes: null,
        parameterCount: null,
        trainingContext: null,
        rawMeta: null,
      },
    },
    {
      name: 'meta values that are not finite numbers',
      list: { data: [{ id: '///', meta: { size: '12', n_params: null } }] },
      model: { id: '///', name: '///', ownedBy: null, sizeBytes: null, parameterCount: null, trainingContext: null, rawMeta: { size: '12', n_params: null } },
    },
    { name: 'an empty data array', list: { data: [] }, error: ['MODEL_UNAVAILABLE', 'Nessun modello caricato nel runtime locale'] },
    { name: 'no data member', list: { models: [] }, error: ['MODEL_UNAVAILABLE', 'Nessun modello caricato nel runtime locale'] },
    { name: 'a first entry without id', list: { data: [{ id: '' }, { id: 'b' }] }, error: ['MODEL_UNAVAILABLE', 'Nessun modello caricato nel runtime locale'] },
    { name: 'a body that is not JSON', raw: 'not json', error: ['RUNTIME_BAD_RESPONSE', 'Risposta /v1/models non valida'] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { client } = setup({ '/v1/models': () => (c.raw ? new Response(c.raw) : jsonResponse(c.list)) });
      if (c.error) {
        const error = await rejection(client.getModelInfo());
        assert.deepEqual([error.code, error.message, error.httpStatus], [...c.error, null]);
        assert.equal(client.cachedModel, null);
      } else {
        assert.deepEqual(await client.getModelInfo(), c.model);
        assert.deepEqual(client.cachedModel, c.model);
      }
    });
  }

  await t.test('the cache: filled by a lookup, used by the stream, emptied only by clearModelCache', async () => {
    const { client, server } = setup({
      '/v1/models': () => jsonResponse(modelList('m-1')),
      '/v1/chat/completions': () => new Response('data: [DONE]\n\n'),
    });
    await client.getModelInfo();
    for await (const _ of client.stream(CONTEXT, [], {}));
    client.clearModelCache();
    for await (const _ of client.stream(CONTEXT, [], {}));
    assert.deepEqual(server.calls.map((c) => c.path), ['/v1/models', '/v1/chat/completions', '/v1/models', '/v1/chat/completions']);
  });
});

test('a health head slower than 3 s is offline with a time-out, and the request is aborted', async () => {
  const { clock, server, client } = setup({ '/health': never });
  const pending = client.health();
  await clock.advance(2999);
  assert.equal(server.calls[0].signal.aborted, false);
  await clock.advance(1);
  const health = await pending;
  assert.equal(health.status, 'offline');
  assert.deepEqual(errorFacts(health.error), ['RuntimeError', 'RUNTIME_TIMEOUT', 'Timeout durante la connessione al runtime locale', null]);
  assert.equal(server.calls[0].signal.aborted, true);
  assert.equal(clock.timerCount, 0);
});

test('the health limit also runs on the system timers (mocked)', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const server = fakeFetch({ '/health': never });
  const client = createLlamaServerClient({ config: createRuntimeConfig(), runtimeFetch: server.runtimeFetch, timers: systemTimers });
  const pending = client.health();
  await settle();
  t.mock.timers.tick(3000);
  const health = await pending;
  assert.equal(health.error.code, 'RUNTIME_TIMEOUT');
});

test('the model list and the chat head each have 15 s', async () => {
  const models = setup({ '/v1/models': never });
  const lookup = rejection(models.client.getModelInfo());
  await models.clock.advance(15000);
  assert.deepEqual(errorFacts(await lookup), ['RuntimeError', 'RUNTIME_TIMEOUT', 'Timeout durante la connessione al runtime locale', null]);

  const chat = setup({ '/v1/models': () => jsonResponse(modelList()), '/v1/chat/completions': never });
  const head = rejection(chat.client.stream(CONTEXT, [], {}).next());
  await chat.clock.advance(14999);
  assert.equal(chat.server.calls[1].signal.aborted, false);
  await chat.clock.advance(1);
  assert.equal((await head).message, 'Timeout durante la connessione al runtime locale');
  assert.equal(chat.clock.timerCount, 0);
});

function liveChat() {
  const state = {};
  const setupResult = setup({
    '/v1/models': () => jsonResponse(modelList()),
    '/v1/chat/completions': ({ signal }) => {
      state.body = liveBody(signal);
      state.signal = signal;
      return sseResponse(state.body);
    },
  });
  return Object.assign(state, setupResult);
}

async function consume(iterable, into) {
  try {
    for await (const piece of iterable) into.pieces.push(piece);
    into.done = true;
  } catch (error) {
    into.error = error;
  }
}

test('role-only deltas every minute for ten minutes never reach the first-token limit', async () => {
  const chat = liveChat();
  const seen = { pieces: [] };
  const run = consume(chat.client.stream(CONTEXT, [], {}), seen);
  await chat.clock.advance(0);
  for (let minute = 0; minute < 10; minute += 1) {
    await chat.clock.advance(60000);
    chat.body.push(ROLE_EVENT);
  }
  await chat.clock.advance(179999);
  chat.body.push(contentEvent('finalmente'));
  chat.body.push('data: [DONE]\n\n');
  await run;
  assert.deepEqual(seen, { pieces: ['finalmente'], done: true });
  assert.equal(chat.clock.now, 779999);
});

test('no data for 180 s before the first fragment times out and aborts the request', async () => {
  const chat = liveChat();
  const seen = { pieces: [] };
  const run = consume(chat.client.stream(CONTEXT, [], {}), seen);
  await chat.clock.advance(100000);
  chat.body.push(ROLE_EVENT);
  chat.body.push(': ping\n\n');
  await chat.clock.advance(179999);
  assert.equal(seen.error, undefined);
  await chat.clock.advance(1);
  await run;
  assert.deepEqual(errorFacts(seen.error), ['RuntimeError', 'RUNTIME_TIMEOUT', 'Timeout in attesa del primo token', null]);
  assert.equal(chat.signal.aborted, true);
  assert.equal(chat.clock.timerCount, 0);
});

test('after the first fragment each read has 120 s, restarted at every read', async () => {
  const chat = liveChat();
  const seen = { pieces: [] };
  const run = consume(chat.client.stream(CONTEXT, [], {}), seen);
  await chat.clock.advance(0);
  chat.body.push(contentEvent('uno'));
  await chat.clock.advance(119999);
  chat.body.push(ROLE_EVENT);
  await chat.clock.advance(119999);
  assert.equal(seen.error, undefined);
  await chat.clock.advance(1);
  await run;
  assert.deepEqual(seen.pieces, ['uno']);
  assert.deepEqual(errorFacts(seen.error), ['RuntimeError', 'RUNTIME_TIMEOUT', 'Il runtime non sta più producendo token', null]);
  assert.equal(chat.signal.aborted, true);
});

test('time the consumer spends between fragments is not counted', async () => {
  const chat = liveChat();
  const iterator = chat.client.stream(CONTEXT, [], {})[Symbol.asyncIterator]();
  const first = iterator.next();
  await chat.clock.advance(0);
  chat.body.push(contentEvent('a') + contentEvent('b'));
  assert.deepEqual(await first, { value: 'a', done: false });
  await chat.clock.advance(500000);
  assert.deepEqual(await iterator.next(), { value: 'b', done: false });
  const third = iterator.next();
  chat.body.push('data: [DONE]\n\n');
  assert.deepEqual(await third, { value: undefined, done: true });
});

test('a stop during the POST passes the abort error through, also when the connect timer fired first', async (t) => {
  await t.test('caller aborts while the head is pending', async () => {
    const { client, clock } = setup({ '/v1/models': () => jsonResponse(modelList()), '/v1/chat/completions': never });
    const controller = new AbortController();
    const pending = rejection(client.stream(CONTEXT, [], { signal: controller.signal }).next());
    await clock.advance(1000);
    controller.abort();
    const error = await pending;
    assert.equal(error, controller.signal.reason);
    assert.equal(error.name, 'AbortError');
    assert.ok(!(error instanceof RuntimeError));
    assert.equal(clock.timerCount, 0);
  });

  await t.test('connect timer fired, the transport answers late, the caller aborted meanwhile', async () => {
    const clock = new FakeClock();
    const calls = [];
    // Like the shell: the cancellation of a transfer is answered a little later.
    const runtimeFetch = (url, init) => {
      calls.push(url);
      if (url.endsWith('/v1/models')) return Promise.resolve(jsonResponse(modelList()));
      return new Promise((_, reject) => {
        init.signal.addEventListener('abort', () => clock.setTimeout(() => reject(new Error('Request cancelled')), 50));
      });
    };
    const client = createLlamaServerClient({ config: createRuntimeConfig(), runtimeFetch, timers: clock });
    const controller = new AbortController();
    const pending = rejection(client.stream(CONTEXT, [], { signal: controller.signal }).next());
    await clock.advance(15000);
    controller.abort();
    await clock.advance(50);
    const error = await pending;
    // The transport's cancellation failure passes unchanged; the send flow sees the aborted signal.
    assert.ok(!(error instanceof RuntimeError));
    assert.equal(error.message, 'Request cancelled');
  });

  await t.test('a signal aborted before the call throws its reason without a request', async () => {
    const { client, server } = setup({});
    const controller = new AbortController();
    controller.abort(new Error('fermato'));
    assert.equal((await rejection(client.stream(CONTEXT, [], { signal: controller.signal }).next())).message, 'fermato');
    assert.equal(server.calls.length, 0);
  });

  await t.test('health rejects only for the caller abort', async () => {
    const { client } = setup({ '/health': never });
    const controller = new AbortController();
    const pending = rejection(client.health({ signal: controller.signal }));
    controller.abort();
    assert.equal((await pending).name, 'AbortError');
  });
});

test('a stop during a read ends the stream with the failed read and frees everything', async () => {
  const chat = liveChat();
  const controller = new AbortController();
  const seen = { pieces: [] };
  const run = consume(chat.client.stream(CONTEXT, [], { signal: controller.signal }), seen);
  await chat.clock.advance(0);
  chat.body.push(contentEvent('parziale'));
  await chat.clock.advance(5000);
  controller.abort();
  await run;
  assert.deepEqual(seen.pieces, ['parziale']);
  assert.equal(seen.error, controller.signal.reason);
  assert.equal(chat.signal.aborted, true);
  assert.equal(chat.clock.timerCount, 0);
});

test('fetchWithTimeout removes its listener from the caller signal', async () => {
  const controller = new AbortController();
  let added = 0;
  let removed = 0;
  const signal = controller.signal;
  const add = signal.addEventListener.bind(signal);
  const remove = signal.removeEventListener.bind(signal);
  signal.addEventListener = (...args) => {
    added += 1;
    add(...args);
  };
  signal.removeEventListener = (...args) => {
    removed += 1;
    remove(...args);
  };
  const response = await fetchWithTimeout({
    runtimeFetch: async () => new Response('ok'),
    timers: new FakeClock(),
    url: 'http://127.0.0.1:8080/health',
    init: {},
    limitMs: 10,
    signal,
  });
  assert.equal(await response.text(), 'ok');
  assert.deepEqual([added, removed], [1, 1]);
});

test('runtimeFetch: the shell module inside the shell, loaded once; the page fetch outside', async (t) => {
  await t.test('inside the shell the module fetch is used and loaded once', async () => {
    let loads = 0;
    const seen = [];
    const runtimeFetch = createRuntimeFetch({
      isNative: () => true,
      loadHttp: async () => {
        loads += 1;
        return { fetch: async (url) => (seen.push(url), new Response('shell')) };
      },
      pageFetch: () => () => assert.fail('the page fetch is never used inside the shell'),
    });
    assert.equal(await (await runtimeFetch('http://127.0.0.1:8080/health', {})).text(), 'shell');
    await runtimeFetch('http://127.0.0.1:8080/v1/models', {});
    assert.deepEqual([loads, seen.length], [1, 2]);
  });

  await t.test('a failed load is kept and every call fails with NATIVE_HTTP_UNAVAILABLE', async () => {
    let loads = 0;
    const runtimeFetch = createRuntimeFetch({ isNative: () => true, loadHttp: async () => (loads += 1, Promise.reject(new Error('load'))) });
    const config = createRuntimeConfig();
    const client = createLlamaServerClient({ config, runtimeFetch, timers: new FakeClock() });
    const first = await rejection(client.getModelInfo());
    const second = await rejection(client.getModelInfo());
    assert.deepEqual([first.code, second.code, loads], ['NATIVE_HTTP_UNAVAILABLE', 'NATIVE_HTTP_UNAVAILABLE', 1]);
    assert.equal(first.message, "Il modulo HTTP dell'app desktop non è disponibile");
  });

  await t.test('a module without fetch is the same failure', async () => {
    const runtimeFetch = createRuntimeFetch({ isNative: () => true, loadHttp: async () => ({}) });
    assert.equal((await rejection(runtimeFetch('http://127.0.0.1:8080/health', {}))).code, 'NATIVE_HTTP_UNAVAILABLE');
  });

  await t.test('outside the shell without a fetch: FETCH_UNAVAILABLE, passed through by the client', async () => {
    const runtimeFetch = createRuntimeFetch({ isNative: () => false, pageFetch: () => undefined });
    const client = createLlamaServerClient({ config: createRuntimeConfig(), runtimeFetch, timers: new FakeClock() });
    const { error } = await client.health();
    assert.deepEqual(errorFacts(error), ['RuntimeError', 'FETCH_UNAVAILABLE', "API Fetch non disponibile nell'ambiente corrente", null]);
  });

  await t.test('the shell test runs at every call', async () => {
    let native = false;
    const runtimeFetch = createRuntimeFetch({
      isNative: () => native,
      loadHttp: async () => ({ fetch: async () => new Response('shell') }),
      pageFetch: () => async () => new Response('page'),
    });
    assert.equal(await (await runtimeFetch('u', {})).text(), 'page');
    native = true;
    assert.equal(await (await runtimeFetch('u', {})).text(), 'shell');
  });
});
