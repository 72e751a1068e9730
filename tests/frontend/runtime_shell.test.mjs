// The client over the shell's own HTTP page module, with a scripted native side behind the
// injected internals object: the default request road inside the desktop shell. It checks the
// wire calls a stream makes and that every end of a stream cancels the transfer natively.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRuntime } from '../../frontend/src/runtime/index.js';
import { FakeClock, contentEvent, modelList, rejection, settle } from './runtime_support.mjs';

const base64 = (text) => Buffer.from(text, 'utf8').toString('base64');

// One scripted native side: each transfer answers its head at once and its body from a queue the
// test fills; every command is logged.
function scriptedNative() {
  const log = [];
  const transfers = new Map();
  let nextRid = 1;
  const native = {
    log,
    transfers,
    async invoke(cmd, args) {
      log.push([cmd.replace('plugin:http|', ''), args.rid ?? args.clientConfig?.url]);
      if (cmd === 'plugin:http|fetch') {
        const { url, method, headers, data } = args.clientConfig;
        const rid = nextRid++;
        transfers.set(rid, { url, method, headers, data, queue: [], waiting: null, cancelled: false });
        return rid;
      }
      const transfer = transfers.get(args.rid);
      if (cmd === 'plugin:http|fetch_send') {
        const path = new URL(transfer.url).pathname;
        if (path === '/v1/models') transfer.queue.push(JSON.stringify(modelList('shell-model')), null);
        if (path === '/health') transfer.queue.push('{"status":"ok"}', null);
        return { status: 200, statusText: 'OK', url: transfer.url, headers: [], rid: args.rid };
      }
      if (cmd === 'plugin:http|fetch_read_body') {
        if (transfer.queue.length === 0) await new Promise((resolve) => (transfer.waiting = resolve));
        const piece = transfer.queue.shift();
        return piece === null ? { done: true } : { done: false, chunk: base64(piece) };
      }
      if (cmd === 'plugin:http|fetch_cancel' || cmd === 'plugin:http|fetch_cancel_body') {
        transfer.cancelled = true;
        return null;
      }
      throw `Command ${cmd} not found`;
    },
    push(rid, piece) {
      const transfer = transfers.get(rid);
      transfer.queue.push(piece);
      if (transfer.waiting) {
        transfer.waiting();
        transfer.waiting = null;
      }
    },
  };
  globalThis.window = { __VELT_INTERNALS__: { invoke: (cmd, args) => native.invoke(cmd, args) } };
  return native;
}

function shellRuntime() {
  const native = scriptedNative();
  const clock = new FakeClock();
  const state = { request: { phase: 'idle' }, runtime: { mode: 'unknown', status: 'unknown', endpoint: '', model: null }, activeModel: null };
  const runtime = createRuntime({ state, timers: clock, getSearch: () => '' });
  return { native, clock, state, runtime };
}

test('inside the shell a probe and a streamed answer go through the shell HTTP commands', async () => {
  const { native, runtime, state } = shellRuntime();
  assert.equal((await runtime.probeRuntime()).status, 'ready');
  assert.equal(state.runtime.model.id, 'shell-model');

  const iterator = runtime.adapter.stream({ payload: [{ role: 'user', content: 'Ciao' }] }, [], {})[Symbol.asyncIterator]();
  const first = iterator.next();
  await settle();
  const chatRid = [...native.transfers.keys()].at(-1);
  const chat = native.transfers.get(chatRid);
  assert.equal(chat.url, 'http://127.0.0.1:8080/v1/chat/completions');
  assert.equal(chat.method, 'POST');
  assert.deepEqual(chat.headers, [
    ['accept', 'text/event-stream'],
    ['content-type', 'application/json'],
  ]);
  assert.equal(JSON.parse(chat.data).model, 'shell-model');

  native.push(chatRid, contentEvent('Buon'));
  assert.deepEqual(await first, { value: 'Buon', done: false });
  native.push(chatRid, contentEvent('giorno') + 'data: [DONE]\n\n');
  assert.deepEqual(await iterator.next(), { value: 'giorno', done: false });
  assert.deepEqual(await iterator.next(), { value: undefined, done: true });
  await settle();
  assert.equal(chat.cancelled, true, 'the transfer is freed after the end marker');
  assert.deepEqual(
    native.log.map(([cmd]) => cmd).filter((cmd) => cmd === 'fetch'),
    ['fetch', 'fetch', 'fetch'],
    'health, model list, chat',
  );
});

test('inside the shell a stop during the read and a stalled stream both cancel the transfer', async (t) => {
  await t.test('stop', async () => {
    const { native, runtime } = shellRuntime();
    const controller = new AbortController();
    const iterator = runtime.adapter.stream({ payload: [] }, [], { signal: controller.signal })[Symbol.asyncIterator]();
    const first = iterator.next();
    await settle();
    const rid = [...native.transfers.keys()].at(-1);
    native.push(rid, contentEvent('parziale'));
    assert.equal((await first).value, 'parziale');
    const pending = rejection(iterator.next());
    await settle();
    controller.abort();
    const error = await pending;
    assert.equal(error.name, 'AbortError');
    await settle();
    assert.equal(native.transfers.get(rid).cancelled, true);
  });

  await t.test('no first token within the limit', async () => {
    const { native, runtime, clock } = shellRuntime();
    const pending = rejection(runtime.adapter.stream({ payload: [] }, [], {}).next());
    await clock.advance(180000);
    const error = await pending;
    assert.deepEqual([error.code, error.message], ['RUNTIME_TIMEOUT', 'Timeout in attesa del primo token']);
    await settle();
    const rid = [...native.transfers.keys()].at(-1);
    assert.equal(native.transfers.get(rid).cancelled, true);
    assert.ok(native.log.some(([cmd, id]) => cmd === 'fetch_cancel_body' && id === rid));
  });
});
