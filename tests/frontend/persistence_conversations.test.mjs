// The conversation store over the page's IndexedDB (an in-memory one): what a restart reads,
// what a save writes, the history an earlier page kept in local storage, and refused writes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHistoryIO } from '../../frontend/src/persistence/history-io.js';
import { createConversationStore } from '../../frontend/src/persistence/stores.js';
import { answerConversations, conversation, corpus } from '../e2e/long_profile.mjs';
import { fixedDeps, freshDatabase, MemoryStorage, NOW, storedConversations, storedRecords } from './persistence_fakes.mjs';

const KEY = 'velt-chat-conversations-v1';
const quietly = (deps) => createConversationStore({ ...deps, toast: () => {}, log: { error() {} } });
// What a restart reads (the headers), and the same with every conversation's evidence read.
const restart = (deps) => quietly(deps).list();
async function restartWhole(deps) {
  const store = quietly(deps);
  const list = await store.list();
  await store.completeAll(list);
  return list;
}
const answersOf = (list) => list.flatMap((c) => c.messages.filter((m) => m.role === 'assistant'));
const passagesOf = (list) => answersOf(list).flatMap((m) => m.trace.filter((e) => e.snippet).map((e) => [e.snippet.text, e.snippet.highlight]));

// Every put and delete the records and the meta entries receive, by key.
function countWrites(t) {
  const written = [];
  const { put, delete: remove } = IDBObjectStore.prototype;
  t.mock.method(IDBObjectStore.prototype, 'put', function (value, key) {
    written.push(key ?? value.id);
    return put.call(this, value, key);
  });
  t.mock.method(IDBObjectStore.prototype, 'delete', function (key) {
    written.push(`-${key}`);
    return remove.call(this, key);
  });
  return written;
}

test('2,000 grounded answers come back whole after a restart, every passage and mark', async () => {
  const deps = fixedDeps(new MemoryStorage());
  const list = answerConversations(2000, 10, { newest: NOW });
  assert.equal(await createConversationStore(deps).save(list), true);
  const store = quietly(deps);
  const after = await store.list();
  assert.equal(answersOf(after).length, 2000);
  assert.deepEqual(after.map((c) => c.id), list.map((c) => c.id), 'in the working copy’s order');
  // The boot reads the headers: no answer's trace or citations until its conversation is read.
  assert.deepEqual(answersOf(after).filter((m) => m.trace.length > 0 || m.citations.length > 0 || m.citation !== null), []);
  assert.deepEqual(answersOf(after).map((m) => m.text), answersOf(list).map((m) => m.text));
  assert.deepEqual([store.isComplete(after[0]), store.isComplete(after[7])], [false, false]);
  await store.complete(after[7]);
  assert.deepEqual(passagesOf([after[7]]), passagesOf([list[7]]));
  assert.equal(store.isComplete(after[7]), true);
  await store.completeAll(after);
  assert.equal(passagesOf(after).length, 10000);
  assert.deepEqual(passagesOf(after), passagesOf(list));
  assert.deepEqual(deps.toasts, []);
});

test('a conversation read from its header and changed is written whole', async () => {
  const deps = fixedDeps(new MemoryStorage());
  const list = answerConversations(20, 10, { newest: NOW });
  assert.equal(await createConversationStore(deps).save(list), true);
  const store = quietly(deps);
  const after = await store.list();
  after[1].messages.push({ role: 'user', text: 'Ancora?', timestamp: NOW + 1 });
  after[1].updatedAt = NOW + 1;
  assert.equal(await store.save(after), true);
  const again = await restartWhole(deps);
  assert.deepEqual(passagesOf(again), passagesOf(list));
  assert.equal(again[1].messages.length, 21);
});

test('a save writes only the conversations that changed, and removes those no longer listed', async (t) => {
  const deps = fixedDeps(new MemoryStorage());
  const store = createConversationStore(deps);
  const chunks = corpus();
  const list = [conversation('chat-a', 2, { chunks, updatedAt: NOW }), conversation('chat-b', 2, { chunks, updatedAt: NOW - 1 }), conversation('chat-c', 2, { chunks, updatedAt: NOW - 2 })];
  assert.equal(await store.save(list), true);
  const written = countWrites(t);

  list[1].messages.push({ role: 'user', text: 'Ancora?', timestamp: NOW + 1 });
  list[1].updatedAt = NOW + 1;
  assert.equal(await store.save(list), true);
  assert.deepEqual(written, ['chat-b', 'index'], 'a message added: that conversation alone, and the index of the headers');

  written.length = 0;
  assert.equal(await store.save(list), true);
  assert.deepEqual(written, [], 'nothing changed: nothing written');

  written.length = 0;
  list[2].title = 'Rinominata';
  const fresh = { id: 'chat-new', title: 'Nuova conversazione', preview: '', updatedAt: NOW + 2, messages: [] };
  assert.equal(await store.save([fresh, list[0], list[2]]), true);
  assert.deepEqual(written.sort(), ['-chat-b', 'chat-c', 'chat-new', 'index'].sort());
  assert.deepEqual((await restart(deps)).map((c) => [c.id, c.title]), [['chat-new', 'Nuova conversazione'], ['chat-a', list[0].title], ['chat-c', 'Rinominata']]);
  assert.deepEqual(passagesOf(await restartWhole(deps)), passagesOf([list[0], list[2]]));

  assert.equal(await store.save([]), true);
  assert.deepEqual(await storedConversations(deps.indexedDB), []);
});

test('evidence that cannot be read: the conversation keeps its header, and a save of it is refused rather than written without it', async (t) => {
  const deps = fixedDeps(new MemoryStorage());
  const list = answerConversations(10, 10, { newest: NOW });
  assert.equal(await createConversationStore(deps).save(list), true);
  const store = createConversationStore({ ...deps, toast: deps.toast });
  const [open] = await store.list();
  const { get } = IDBObjectStore.prototype;
  t.mock.method(IDBObjectStore.prototype, 'get', function (key) {
    if (this.name === 'conversations') throw new DOMException('read failed', 'UnknownError');
    return get.call(this, key);
  });
  await store.complete(open);
  assert.equal(store.isComplete(open), false);
  assert.equal(deps.log.lines[0][0], 'Errore lettura conversazioni:');
  open.messages.push({ role: 'user', text: 'Ancora?', timestamp: NOW + 1 });
  open.updatedAt = NOW + 1;
  assert.equal(await store.save([open]), false);
  assert.deepEqual(deps.toasts, ['Errore di salvataggio locale']);
  t.mock.restoreAll();
  assert.deepEqual(passagesOf(await restartWhole(deps)), passagesOf(list), 'the record keeps its evidence');
  assert.equal(await store.save([open]), true, 'once the record can be read, the save writes it whole');
  const [again] = await restartWhole(deps);
  assert.deepEqual([again.messages.length, passagesOf([again])], [21, passagesOf(list)]);
});

test('saves not awaited are written in call order', async () => {
  const deps = fixedDeps(new MemoryStorage());
  const store = createConversationStore(deps);
  const a = { id: 'chat-a', title: 'A', preview: '', updatedAt: 1, messages: [] };
  const made = store.save([a]);
  const removed = store.save([]);
  const again = store.save([{ ...a, title: 'A2', updatedAt: 2 }]);
  assert.deepEqual(await Promise.all([made, removed, again]), [true, true, true]);
  assert.deepEqual((await restart(deps)).map((c) => c.title), ['A2']);
});

// The history an earlier page kept: whole (every passage), or with the excerpts reduced to the
// chunk they name, as the last page wrote it.
const fullForm = {
  id: 'chat-full', title: 'Forma intera', preview: 'Il 10%.', updatedAt: 20,
  messages: [
    { role: 'user', text: 'Penale?', timestamp: 1 },
    { role: 'assistant', text: 'Il 10%.', timestamp: 2, status: 'complete', trace: [{ snippet: { docId: 'doc-1', chunkId: 'doc-1-chunk-4', docName: 'contratto.txt', page: null, text: 'La penale è pari al 10%.', highlight: 'penale è pari' } }], citations: [{ label: 'contratto.txt', docName: 'contratto.txt', docId: 'doc-1', chunkId: 'doc-1-chunk-4', page: null, highlight: 'penale è pari' }], citation: null, contextMeta: null },
  ],
};
const compactForm = {
  id: 'chat-compact', title: 'Forma ridotta', updatedAt: 10,
  messages: [
    { role: 'user', text: 'Recesso?', timestamp: 1 },
    { role: 'assistant', text: 'Trenta giorni.', timestamp: 2, status: 'complete', trace: [{ snippet: { docId: 'doc-1', chunkId: 'doc-1-chunk-2', docName: 'contratto.txt' } }], citations: [{ label: 'contratto.txt', docName: 'contratto.txt', docId: 'doc-1', chunkId: 'doc-1-chunk-2' }] },
  ],
};
const normalisedFull = structuredClone(fullForm);
normalisedFull.messages[1].citation = normalisedFull.messages[1].citations[0];

test('the history an earlier page kept in local storage is taken over', async (t) => {
  const rows = [
    { name: 'the full form', key: JSON.stringify([fullForm]), ids: ['chat-full'], removed: true },
    { name: 'the compact form', key: JSON.stringify([compactForm]), ids: ['chat-compact'], removed: true },
    { name: 'both forms in one list', key: JSON.stringify([fullForm, compactForm]), ids: ['chat-full', 'chat-compact'], removed: true },
    { name: 'an empty key', key: '', ids: [], removed: true },
    { name: 'an empty list', key: '[]', ids: [], removed: true },
    { name: 'a value that is not a list', key: '{"id":"chat-1"}', ids: [], removed: true },
    { name: 'a number', key: '5', ids: [], removed: true },
    { name: 'a value that cannot be parsed is left in place', key: '[{"id":', ids: [], removed: false, logged: 'Errore lettura conversazioni:' },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const storage = new MemoryStorage({ [KEY]: row.key });
      const deps = fixedDeps(storage);
      const list = await createConversationStore(deps).list();
      assert.deepEqual(list.map((c) => c.id), row.ids);
      assert.equal(storage.getItem(KEY), row.removed ? null : row.key);
      assert.deepEqual((await storedConversations(deps.indexedDB)).map((c) => c.id), row.ids);
      assert.deepEqual(deps.log.lines.map((l) => l[0]), row.logged ? [row.logged] : []);
      assert.deepEqual(deps.toasts, []);
      assert.deepEqual((await restart(deps)).map((c) => c.id), row.ids, 'a restart reads the database');
    });
  }

  await t.test('the records read the same as the key did', async () => {
    const deps = fixedDeps(new MemoryStorage({ [KEY]: JSON.stringify([fullForm, compactForm]) }));
    const [full, compact] = await createConversationStore(deps).list();
    assert.deepEqual(full, normalisedFull);
    assert.deepEqual(compact.messages[1].trace, [{ snippet: { docId: 'doc-1', chunkId: 'doc-1-chunk-2', docName: 'contratto.txt', page: null, text: '', highlight: '' } }]);
    assert.deepEqual(await restartWhole(deps), [full, compact]);
  });
});

test('a copy whose key removal was lost is not made twice', async (t) => {
  await t.test('the key comes back after the copy completed: removed, the database kept', async () => {
    const storage = new MemoryStorage({ [KEY]: JSON.stringify([fullForm, compactForm]) });
    const deps = fixedDeps(storage);
    const store = createConversationStore(deps);
    const list = await store.list();
    // The user deletes a conversation and answers in the other; then the key reappears as it was
    // (its removal not yet on disk when the application died).
    list[0].messages.push({ role: 'user', text: 'E dopo?', timestamp: 30 });
    list[0].updatedAt = 30;
    assert.equal(await store.save([list[0]]), true);
    storage.setItem(KEY, JSON.stringify([fullForm, compactForm]));
    const after = await restart(deps);
    assert.deepEqual(after.map((c) => [c.id, c.messages.length]), [['chat-full', 3]]);
    assert.equal(storage.getItem(KEY), null);
  });

  await t.test('a copy that did not complete: made again, a conversation in the database keeps its record', async (t) => {
    const storage = new MemoryStorage({ [KEY]: JSON.stringify([fullForm, compactForm]) });
    const deps = fixedDeps(storage);
    // The first start's copy is refused; a later save (a new message) writes the working copy
    // without the copy's mark.
    const { transaction } = IDBDatabase.prototype;
    let refuse = true;
    t.mock.method(IDBDatabase.prototype, 'transaction', function (...args) {
      if (refuse && args[1] === 'readwrite') throw new DOMException('quota exceeded', 'QuotaExceededError');
      return transaction.apply(this, args);
    });
    const store = createConversationStore(deps);
    const list = await store.list();
    assert.deepEqual(list.map((c) => c.id), ['chat-full', 'chat-compact'], 'the history is shown all the same');
    assert.deepEqual(deps.toasts, ['Errore di salvataggio locale']);
    assert.equal(storage.getItem(KEY), JSON.stringify([fullForm, compactForm]), 'the key stays');
    assert.deepEqual(await storedConversations(deps.indexedDB), []);
    refuse = false;
    const mine = structuredClone(list[0]);
    mine.title = 'Rinominata nel database';
    mine.updatedAt = 40;
    await createConversationStore({ ...deps, storage: new MemoryStorage() }).save([mine]);

    const after = await restart(deps);
    assert.deepEqual(after.map((c) => [c.id, c.title]), [['chat-full', 'Rinominata nel database'], ['chat-compact', 'Forma ridotta']]);
    assert.equal(storage.getItem(KEY), null, 'removed once the copy completed');
    assert.deepEqual((await storedConversations(deps.indexedDB)).map((c) => c.id), ['chat-full', 'chat-compact'], 'each once');
  });
});

// A put refused at once (the quota), a transaction aborted after its puts, a connection closed:
// the save resolves false after the store's notice, what was saved stays, the next save writes
// everything not yet saved.
test('refused writes', async (t) => {
  const faults = [
    ['the quota refuses a record', (t, when) => {
      const { put } = IDBObjectStore.prototype;
      t.mock.method(IDBObjectStore.prototype, 'put', function (value, key) {
        if (when() && value?.id === 'chat-b') throw new DOMException('not enough space for domain', 'QuotaExceededError');
        return put.call(this, value, key);
      });
    }],
    ['the transaction is aborted', (t, when) => {
      const { put } = IDBObjectStore.prototype;
      t.mock.method(IDBObjectStore.prototype, 'put', function (value, key) {
        const request = put.call(this, value, key);
        if (when() && value?.id === 'chat-b') this.transaction.abort();
        return request;
      });
    }],
    ['the connection was closed', (t, when) => {
      const { transaction } = IDBDatabase.prototype;
      t.mock.method(IDBDatabase.prototype, 'transaction', function (...args) {
        if (when() && args[1] === 'readwrite') throw new DOMException('The database connection is closing.', 'InvalidStateError');
        return transaction.apply(this, args);
      });
    }],
  ];
  for (const [name, install] of faults) {
    await t.test(name, async (t) => {
      const deps = fixedDeps(new MemoryStorage());
      const store = createConversationStore(deps);
      const a = { id: 'chat-a', title: 'A', preview: '', updatedAt: 1, messages: [{ role: 'user', text: 'prima', timestamp: 1 }] };
      assert.equal(await store.save([a]), true);
      let failing = true;
      install(t, () => failing);
      a.messages.push({ role: 'user', text: 'seconda', timestamp: 2 });
      a.updatedAt = 2;
      const b = { id: 'chat-b', title: 'B', preview: '', updatedAt: 3, messages: [{ role: 'user', text: 'nuova', timestamp: 3 }] };
      assert.equal(await store.save([b, a]), false);
      assert.deepEqual(deps.toasts, ['Errore di salvataggio locale']);
      assert.equal(deps.log.lines[0][0], 'Errore salvataggio conversazioni:');
      assert.deepEqual((await restart(deps)).map((c) => [c.id, c.messages.length]), [['chat-a', 1]], 'the earlier save stays, nothing of the refused one');

      failing = false;
      assert.equal(await store.save([b, a]), true, 'the next save tries again');
      assert.deepEqual((await restart(deps)).map((c) => [c.id, c.messages.length]), [['chat-b', 1], ['chat-a', 2]]);
      assert.deepEqual(deps.toasts, ['Errore di salvataggio locale']);
    });
  }
});

test('a database that cannot be opened: an empty history, one notice, the old key untouched', async (t) => {
  const factories = [
    ['no IndexedDB at all', () => undefined],
    ['the open throws', () => ({ open() { throw new DOMException('denied', 'SecurityError'); } })],
    ['a newer version of the database is there', async () => {
      const factory = freshDatabase();
      await new Promise((resolve, reject) => {
        const r = factory.open('velt-chat', 7);
        r.onsuccess = () => { r.result.close(); resolve(); };
        r.onerror = () => reject(r.error);
      });
      return factory;
    }],
  ];
  for (const [name, make] of factories) {
    await t.test(name, async () => {
      const key = JSON.stringify([fullForm]);
      const storage = new MemoryStorage({ [KEY]: key });
      const deps = fixedDeps(storage, { indexedDB: await make() });
      const store = createConversationStore(deps);
      assert.deepEqual(await store.list(), []);
      assert.deepEqual(deps.toasts, ['Cronologia non disponibile: archivio locale non accessibile']);
      assert.equal(deps.log.lines[0][0], 'Errore apertura archivio conversazioni:');
      assert.equal(await store.save([{ id: 'chat-x', title: 'X', preview: '', updatedAt: 1, messages: [] }]), false);
      assert.deepEqual(deps.toasts, ['Cronologia non disponibile: archivio locale non accessibile', 'Errore di salvataggio locale']);
      assert.equal(storage.getItem(KEY), key);
      assert.deepEqual(storage.writes, [], 'nothing written to local storage');
    });
  }
});

test('an import is written whole or not at all', async (t) => {
  const chunks = corpus();
  const existing = () => [conversation('chat-a', 2, { chunks, updatedAt: NOW }), conversation('chat-b', 1, { chunks, updatedAt: NOW - 1 })];
  const file = JSON.stringify({ exportedAt: '2026-01-01T00:00:00.000Z', app: 'Chat locale — Velt', version: 2, conversations: answerConversations(40, 10, { newest: NOW - 10 }) });
  for (const refused of [false, true]) {
    await t.test(refused ? 'refused by the database' : 'accepted', async (t) => {
      const deps = fixedDeps(new MemoryStorage());
      const store = createConversationStore(deps);
      const state = { conversations: existing(), activeId: 'chat-a' };
      assert.equal(await store.save(state.conversations), true);
      const io = createHistoryIO({ state, conversationStore: store, toast: deps.toast, log: deps.log, now: () => NOW, random: () => 0.5, download: () => {}, views: { renderHistoryList() {}, renderConversation() {} } });
      if (refused) {
        const { put } = IDBObjectStore.prototype;
        let n = 0;
        t.mock.method(IDBObjectStore.prototype, 'put', function (value, key) {
          n += 1;
          if (n === 3) throw new DOMException('not enough space for domain', 'QuotaExceededError');
          return put.call(this, value, key);
        });
      }
      const count = await io.importText(file);
      const after = await restart(deps);
      if (!refused) {
        assert.equal(count, 4);
        assert.deepEqual(deps.toasts, ['4 conversazione/i importata/e']);
        assert.equal(after.length, 6);
        assert.deepEqual(passagesOf(await restartWhole(deps)), passagesOf(state.conversations));
        return;
      }
      assert.equal(count, null);
      assert.deepEqual(deps.toasts, ['Errore di salvataggio locale', 'Importazione non riuscita: salvataggio locale non riuscito. Nessuna conversazione importata.']);
      assert.deepEqual(after.map((c) => c.id), ['chat-a', 'chat-b'], 'nothing of the file');
      assert.deepEqual(state.conversations.map((c) => c.id), ['chat-a', 'chat-b']);
    });
  }
});

test('a restart reads the conversations in the working copy’s order', async () => {
  const deps = fixedDeps(new MemoryStorage());
  const store = createConversationStore(deps);
  const c = (id, updatedAt) => ({ id, title: id, preview: '', updatedAt, messages: [] });
  assert.equal(await store.save([c('chat-old', 1), c('chat-new', 9)]), true);
  const { meta } = await storedRecords(deps.indexedDB);
  assert.deepEqual(meta.index.map((header) => [header.id, header.hasEvidence]), [['chat-old', false], ['chat-new', false]]);
  assert.deepEqual((await restart(deps)).map((x) => x.id), ['chat-old', 'chat-new'], 'the working copy’s order, not the time');
});
