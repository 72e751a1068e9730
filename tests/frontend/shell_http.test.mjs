// The page's fetch over the shell's HTTP wire: Response, streamed body, abort at each stage.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';

import { fetch } from '../../frontend/src/shell/http.js';
import { installFakeShell, removeFakeShell, base64 } from './shell_fake.mjs';

afterEach(removeFakeShell);

const head = (status = 200, extra = {}) => ({
  status,
  statusText: status === 200 ? 'OK' : '',
  url: 'http://127.0.0.1:8080/v1/models',
  headers: [['content-type', 'application/json'], ['x-a', '1']],
  rid: 7,
  ...extra,
});

// A body of the given chunks, then done; each rid reads its own copy.
function bodyOf(chunks) {
  const queues = new Map();
  return ({ rid }) => {
    if (!queues.has(rid)) queues.set(rid, [...chunks]);
    const queue = queues.get(rid);
    return queue.length ? { done: false, chunk: base64(queue.shift()) } : { done: true };
  };
}

// A promise that settles when `settle` is called: for replies that wait for a cancel.
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  promise.catch(() => {}); // a cancel may reject it before anything awaits it
  return { promise, resolve, reject };
}

test('a request sends its config and gives a standard Response over the streamed body', async () => {
  const calls = installFakeShell({
    'plugin:http|fetch': () => 7,
    'plugin:http|fetch_send': () => head(),
    'plugin:http|fetch_read_body': bodyOf(['{"data":', '[{"id":"m"}]}']),
  });
  const response = await fetch('http://127.0.0.1:8080/v1/models', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'text/event-stream' },
    body: '{"q":1}',
  });
  assert.deepEqual(calls[0], [
    'plugin:http|fetch',
    {
      clientConfig: {
        method: 'POST',
        url: 'http://127.0.0.1:8080/v1/models',
        headers: [['accept', 'text/event-stream'], ['content-type', 'application/json']],
        data: '{"q":1}',
      },
    },
  ]);
  assert.deepEqual(calls[1], ['plugin:http|fetch_send', { rid: 7 }]);
  assert.ok(response instanceof Response);
  assert.equal(response.ok, true);
  assert.equal(response.status, 200);
  assert.equal(response.statusText, 'OK');
  assert.equal(response.url, 'http://127.0.0.1:8080/v1/models');
  assert.equal(response.headers.get('x-a'), '1');
  assert.deepEqual(await response.json(), { data: [{ id: 'm' }] });
  assert.equal(calls.filter(([n]) => n === 'plugin:http|fetch_read_body').length, 3);
});

test('a GET without init sends method GET and a null body', async () => {
  const calls = installFakeShell({
    'plugin:http|fetch': () => 1,
    'plugin:http|fetch_send': () => head(503, { rid: 1 }),
    'plugin:http|fetch_read_body': bodyOf(['{"error":{"message":"Loading model"}}']),
  });
  const response = await fetch('http://127.0.0.1:18080/health');
  assert.deepEqual(calls[0][1].clientConfig, {
    method: 'GET',
    url: 'http://127.0.0.1:18080/health',
    headers: [],
    data: null,
  });
  assert.equal(response.ok, false);
  assert.equal(response.status, 503);
  assert.equal((await response.clone().json()).error.message, 'Loading model');
});

test('a refused or failed request rejects with the shell text', async () => {
  installFakeShell({
    'plugin:http|fetch': () => {
      throw 'url not allowed on the configured scope: https://127.0.0.1:18080/health';
    },
  });
  await assert.rejects(fetch('https://127.0.0.1:18080/health'), (e) => {
    assert.equal(e, 'url not allowed on the configured scope: https://127.0.0.1:18080/health');
    return true;
  });
  installFakeShell({
    'plugin:http|fetch': () => 2,
    'plugin:http|fetch_send': () => {
      throw 'Failed to connect to 127.0.0.1 port 8080 after 0 ms: Connection refused';
    },
  });
  await assert.rejects(fetch('http://127.0.0.1:8080/health'), (e) => e.startsWith('Failed to connect'));
});

test('an already aborted signal rejects with its reason and calls nothing', async () => {
  const calls = installFakeShell({});
  const controller = new AbortController();
  const reason = new DOMException('stop', 'AbortError');
  controller.abort(reason);
  await assert.rejects(fetch('http://127.0.0.1:8080/', { signal: controller.signal }), (e) => e === reason);
  assert.equal(calls.length, 0);
});

test('an abort before the head cancels the request and rejects with the reason', async () => {
  const pending = deferred();
  const calls = installFakeShell({
    'plugin:http|fetch': () => 3,
    'plugin:http|fetch_send': () => pending.promise,
    'plugin:http|fetch_cancel': () => {
      pending.reject('request cancelled');
      return null;
    },
  });
  const controller = new AbortController();
  const request = fetch('http://127.0.0.1:8080/v1/chat/completions', { signal: controller.signal });
  await new Promise((r) => setImmediate(r));
  controller.abort();
  await assert.rejects(request, (e) => e === controller.signal.reason && e.name === 'AbortError');
  assert.deepEqual(calls.at(-1), ['plugin:http|fetch_cancel', { rid: 3 }]);
});

test('an abort while the body streams errors the stream and cancels the body', async () => {
  const waiting = deferred();
  let reads = 0;
  const calls = installFakeShell({
    'plugin:http|fetch': () => 4,
    'plugin:http|fetch_send': () => head(200, { rid: 4 }),
    'plugin:http|fetch_read_body': () => {
      reads += 1;
      return reads === 1 ? { done: false, chunk: base64('data: {}\n\n') } : waiting.promise;
    },
    'plugin:http|fetch_cancel_body': () => {
      waiting.reject('request cancelled');
      return null;
    },
  });
  const controller = new AbortController();
  const response = await fetch('http://127.0.0.1:8080/v1/chat/completions', { signal: controller.signal });
  const reader = response.body.getReader();
  const first = await reader.read();
  assert.equal(new TextDecoder().decode(first.value), 'data: {}\n\n');
  const second = reader.read();
  controller.abort();
  await assert.rejects(second, (e) => e === controller.signal.reason);
  assert.deepEqual(calls.at(-1), ['plugin:http|fetch_cancel_body', { rid: 4 }]);
});

test('cancelling the reader cancels the body once; an abort after the end does nothing', async () => {
  let nextRid = 5;
  const calls = installFakeShell({
    'plugin:http|fetch': () => nextRid++,
    'plugin:http|fetch_send': ({ rid }) => head(200, { rid }),
    'plugin:http|fetch_read_body': bodyOf(['a', 'b']),
    'plugin:http|fetch_cancel_body': () => null,
  });
  const response = await fetch('http://127.0.0.1:8080/', {});
  const reader = response.body.getReader();
  await reader.read();
  await reader.cancel();
  assert.equal(calls.filter(([n]) => n === 'plugin:http|fetch_cancel_body').length, 1);

  const controller = new AbortController();
  const whole = await fetch('http://127.0.0.1:8080/', { signal: controller.signal });
  assert.equal(await whole.text(), 'ab');
  controller.abort();
  await new Promise((r) => setImmediate(r));
  assert.equal(calls.filter(([n]) => n === 'plugin:http|fetch_cancel_body').length, 1);
});

test('a null-body status gives no body and frees the request', async () => {
  const calls = installFakeShell({
    'plugin:http|fetch': () => 6,
    'plugin:http|fetch_send': () => head(204, { rid: 6 }),
    'plugin:http|fetch_cancel_body': () => null,
  });
  const response = await fetch('http://127.0.0.1:8080/');
  assert.equal(response.status, 204);
  assert.equal(response.body, null);
  assert.deepEqual(calls.at(-1), ['plugin:http|fetch_cancel_body', { rid: 6 }]);
});

test('a final status outside 200-599 still gives a Response that shows it', async () => {
  installFakeShell({
    'plugin:http|fetch': () => 8,
    'plugin:http|fetch_send': () => head(600, { rid: 8, statusText: 'Odd' }),
    'plugin:http|fetch_read_body': bodyOf(['x']),
  });
  const response = await fetch('http://127.0.0.1:8080/');
  assert.equal(response.status, 600);
  assert.equal(response.ok, false);
  assert.equal(await response.text(), 'x');
});
