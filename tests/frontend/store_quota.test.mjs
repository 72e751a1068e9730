// The conversation store against the web view's quota (5 MiB per origin, a text counted one byte
// per character when it fits in Latin-1, else two): what a long profile keeps, what an import
// over the quota does, what a restart shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHistoryIO } from '../../frontend/src/persistence/history-io.js';
import { normalizeConversation } from '../../frontend/src/persistence/records.js';
import { createConversationStore, STORAGE_KEYS } from '../../frontend/src/persistence/stores.js';
import { storedConversations, storedJson } from '../../frontend/src/persistence/stored-form.js';
import { answerConversations, conversation, corpus, manyConversations } from '../e2e/long_profile.mjs';
import { fixedDeps, NOW, QuotaStorage, WEBKIT_QUOTA, webkitSize } from './persistence_fakes.mjs';

const KEY = STORAGE_KEYS.conversations;
const restart = (storage) => createConversationStore(fixedDeps(storage)).list();
const answersOf = (list) => list.flatMap((c) => c.messages.filter((m) => m.role === 'assistant'));

test('2,000 grounded answers are saved and come back whole after a restart', async () => {
  const storage = new QuotaStorage();
  const deps = fixedDeps(storage);
  const list = answerConversations(2000, 10, { newest: NOW });
  assert.equal(await createConversationStore(deps).save(list), true);
  assert.deepEqual(deps.toasts, []);
  const stored = storage.getItem(KEY);
  assert.equal(/[^\u0000-\u00ff]/.test(stored), false, 'the stored value is a Latin-1 text');
  assert.ok(webkitSize(stored) < WEBKIT_QUOTA);

  const after = await restart(storage);
  const answers = answersOf(after);
  assert.equal(answers.length, 2000);
  const original = answersOf(list);
  for (const i of [0, 999, 1999]) {
    const [got, had] = [answers[i], original[i]];
    assert.equal(got.text, had.text);
    assert.deepEqual(got.trace.map((e) => e.label ?? e.snippet.docName), had.trace.map((e) => e.label ?? e.snippet.docName));
    assert.deepEqual(
      got.trace.filter((e) => e.snippet).map((e) => [e.snippet.docId, e.snippet.chunkId, e.snippet.page]),
      had.trace.filter((e) => e.snippet).map((e) => [e.snippet.docId, e.snippet.chunkId, null]),
    );
    assert.deepEqual(got.citations.map((c) => [c.label, c.docName, c.docId, c.chunkId]), had.citations.map((c) => [c.label, c.docName, c.docId, c.chunkId]));
    assert.deepEqual(got.contextMeta, had.contextMeta);
  }
  // Every text outside the excerpts reads back as written, typographic characters included.
  const one = after.find((c) => c.id === 'chat-answers-3');
  assert.equal(one.messages[1].text, list[3].messages[1].text);
  assert.match(one.messages[1].text, /l’estratto/);
});

test('the stored value reads the same with the load rules alone, whatever the characters', async () => {
  const storage = new QuotaStorage();
  const titled = { id: 'chat-t', title: 'Verifica clausola… “penali” — 5 €', preview: 'già l’ultima', updatedAt: 9, messages: [
    { role: 'user', text: 'Città: 東京 and 🙂 \u0085 end', timestamp: 1 },
    { role: 'assistant', text: 'Nessuna evidenza.', trace: [{ label: '[RETRIEVAL]', value: 'Nessuna evidenza recuperata' }], citations: ['Nota “interna”'], citation: 'Nota “interna”', contextMeta: null, timestamp: 2, status: 'cancelled' },
  ] };
  // Previews as the chat flow writes them: equal to the one the load rules derive, or not
  // (white space collapsed, or none at all).
  const derived = { id: 'chat-d', title: 'D', preview: 'seconda  riga', updatedAt: 8, messages: [{ role: 'user', text: ' prima ', timestamp: 1 }, { role: 'user', text: 'seconda  riga ', timestamp: 2 }] };
  const collapsed = { ...derived, id: 'chat-e', preview: 'seconda riga' };
  const empty = { id: 'chat-f', title: 'F', preview: '', updatedAt: 7, messages: [] };
  const list = [titled, derived, collapsed, empty];
  assert.equal(await createConversationStore(fixedDeps(storage)).save(list), true);
  const stored = storage.getItem(KEY);
  assert.equal(/[^\u0000-\u007f\u00a0-\u00ff]/.test(stored), false);
  const ctx = { now: () => NOW, random: () => 0.5 };
  const read = JSON.parse(stored).map((c) => normalizeConversation(c, ctx));
  assert.deepEqual(read, list.map((c) => normalizeConversation(c, ctx)));
  assert.deepEqual(JSON.parse(stored).map((c) => 'preview' in c), [true, false, true, false], 'a preview the load rules derive is left out');
});

const refusal = 'Importazione non riuscita: spazio locale insufficiente. Nessuna conversazione importata.';

function importSetup(storage, conversations) {
  const deps = fixedDeps(storage);
  const state = { conversations, activeId: conversations[0]?.id ?? null };
  const store = createConversationStore(deps);
  const rendered = [];
  const io = createHistoryIO({
    state, conversationStore: store, toast: deps.toast, log: deps.log, now: () => NOW, random: () => 0.5,
    download: () => {},
    views: { renderHistoryList: () => rendered.push('history'), renderConversation: () => rendered.push('conversation') },
  });
  return { io, state, store, deps, rendered };
}

// The most small conversations whose stored list leaves at least `left` bytes of the quota.
function filledTo(left) {
  const fits = (n) => KEY.length + storedJson(storedConversations(manyConversations(n, { newest: NOW - 1000 }))).length <= WEBKIT_QUOTA - left;
  let [low, high] = [0, 60000];
  while (high - low > 1) {
    const mid = (low + high) >> 1;
    if (fits(mid)) low = mid;
    else high = mid;
  }
  return manyConversations(low, { newest: NOW - 1000 });
}

test('an import at each fill level: whole or refused, nothing saved lost, later saves work', async (t) => {
  const chunks = corpus();
  // 200 KB left: a small import still fits, a large one does not; 300 bytes left: nothing does.
  const nearFull = filledTo(200 * 1024);
  const small = [conversation('chat-imp', 2, { chunks, updatedAt: NOW })];
  const large = answerConversations(1500, 10, { newest: NOW });
  const single = [{ id: 'chat-huge', title: 'Enorme', preview: '', updatedAt: NOW, messages: [{ role: 'user', text: 'x'.repeat(WEBKIT_QUOTA + 10), timestamp: 1 }] }];
  const rows = [
    { name: 'near full, the import fits', existing: nearFull, file: { conversations: small }, imported: 1 },
    { name: 'near full, the import does not fit', existing: nearFull, file: { conversations: large }, imported: null },
    { name: 'empty, one value over the quota', existing: [], file: { conversation: single[0] }, imported: null },
    { name: 'full, any import is refused', existing: filledTo(300), file: { conversations: small }, imported: null },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const storage = new QuotaStorage();
      const before = row.existing.map((c) => ({ ...c }));
      const s = importSetup(storage, before.slice());
      assert.equal(await s.store.save(s.state.conversations), true, 'the profile fits before the import');
      const savedBefore = storage.getItem(KEY);
      s.deps.toasts.length = 0;

      const count = await s.io.importText(JSON.stringify(row.file));
      if (row.imported !== null) {
        assert.equal(count, row.imported);
        assert.deepEqual(s.deps.toasts, [`${row.imported} conversazione/i importata/e`]);
        assert.equal((await restart(storage)).length, before.length + row.imported);
        return;
      }
      assert.equal(count, null);
      assert.equal(s.deps.toasts.at(-1), refusal);
      assert.equal(s.deps.toasts.some((text) => text.endsWith('conversazione/i importata/e')), false);
      assert.equal(s.state.conversations.length, before.length, 'the working copy is the one before the import');
      assert.equal(storage.getItem(KEY), savedBefore, 'what was saved stays');
      assert.equal((await restart(storage)).length, before.length);
      // A later change saves: the oldest conversation deleted, then one more message.
      s.state.conversations.pop();
      assert.equal(await s.store.save(s.state.conversations), true);
      assert.equal((await restart(storage)).length, Math.max(0, before.length - 1));
    });
  }
});
