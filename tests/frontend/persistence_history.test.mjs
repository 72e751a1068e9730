// Export file names and JSON, and the import table.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { conversationFileName, createHistoryIO, exportText, historyFileName, safeTitle } from '../../frontend/src/persistence/history-io.js';
import { createConversationStore } from '../../frontend/src/persistence/stores.js';
import { fixedDeps, MemoryStorage, NOW, storedConversations } from './persistence_fakes.mjs';

function conversation(id, updatedAt, title = 'T') {
  return { id, title, preview: '', updatedAt, messages: [{ role: 'user', text: 'ciao', timestamp: 1 }] };
}

// `noDatabase`: the page's database cannot be opened, so every save is refused.
function setup({ conversations = [], activeId = null, storage = new MemoryStorage(), requestRunning, noDatabase = false } = {}) {
  const deps = noDatabase ? fixedDeps(storage, { indexedDB: undefined }) : fixedDeps(storage);
  let ids = 0;
  const state = { conversations, activeId };
  const downloads = [];
  const rendered = [];
  const io = createHistoryIO({
    state,
    conversationStore: createConversationStore(deps),
    toast: deps.toast,
    log: deps.log,
    now: () => NOW,
    random: () => [0.111111111, 0.222222222, 0.333333333][ids++ % 3],
    download: (name, text, type) => downloads.push({ name, text, type }),
    requestRunning,
    views: { renderHistoryList: () => rendered.push('history'), renderConversation: () => rendered.push('conversation') },
  });
  return { io, state, deps, storage, downloads, rendered };
}

test('safe titles of export file names', () => {
  assert.equal(safeTitle('Verifica clausola 7.2 / penali'), 'Verifica_clausola_7_2_penali');
  assert.equal(safeTitle('Nuova conversazione'), 'Nuova_conversazione');
  assert.equal(safeTitle('a'.repeat(60)), 'a'.repeat(40));
  assert.equal(safeTitle(''), 'chat');
  assert.equal(safeTitle('già-fatto_ok'), 'gi_-fatto_ok');
  assert.equal(conversationFileName('Verifica clausola 7.2 / penali', 12), 'chat-Verifica_clausola_7_2_penali-12.json');
  assert.equal(historyFileName(12), 'cronologia-completa-12.json');
});

test('the export JSON: key order, two-space indentation, no final newline', () => {
  const one = conversation('chat-1', 5);
  const text = exportText({ conversation: one }, Date.UTC(2026, 11, 16, 9, 5, 7, 30));
  assert.equal(
    text,
    [
      '{',
      '  "exportedAt": "2026-12-16T09:05:07.030Z",',
      '  "app": "Chat locale — Velt",',
      '  "version": 2,',
      '  "conversation": {',
      '    "id": "chat-1",',
      '    "title": "T",',
      '    "preview": "",',
      '    "updatedAt": 5,',
      '    "messages": [',
      '      {',
      '        "role": "user",',
      '        "text": "ciao",',
      '        "timestamp": 1',
      '      }',
      '    ]',
      '  }',
      '}',
    ].join('\n'),
  );
  const all = JSON.parse(exportText({ conversations: [one] }, 0));
  assert.deepEqual(Object.keys(all), ['exportedAt', 'app', 'version', 'conversations']);
});

test('exporting: refusals and the files handed to the download', async () => {
  const empty = setup();
  assert.equal(await empty.io.exportConversation(), false);
  assert.equal(await empty.io.exportHistory(), false);
  assert.deepEqual(empty.deps.toasts, ['Nessuna conversazione da esportare', 'Cronologia vuota']);

  const noMessages = setup({ conversations: [{ ...conversation('chat-1', 1), messages: [] }], activeId: 'chat-1' });
  assert.equal(await noMessages.io.exportConversation(), false);
  assert.deepEqual(noMessages.deps.toasts, ['Nessuna conversazione da esportare']);

  const s = setup({ conversations: [conversation('chat-1', 1, 'Verifica clausola 7.2 / penali')], activeId: 'chat-1' });
  assert.equal(await s.io.exportConversation(), true);
  assert.equal(await s.io.exportHistory(), true);
  assert.deepEqual(s.downloads.map((d) => [d.name, d.type]), [
    [`chat-Verifica_clausola_7_2_penali-${NOW}.json`, 'application/json'],
    [`cronologia-completa-${NOW}.json`, 'application/json'],
  ]);
  assert.equal(JSON.parse(s.downloads[0].text).conversation.id, 'chat-1');
  assert.equal(JSON.parse(s.downloads[1].text).conversations.length, 1);
  assert.deepEqual(s.deps.toasts, ['Conversazione esportata', 'Cronologia esportata']);
});

test('import table', async (t) => {
  const rows = [
    {
      name: 'a bare array with one id collision adds both, the colliding one under a fresh id',
      existing: [conversation('chat-a', 10)],
      text: JSON.stringify([conversation('chat-a', 30), conversation('chat-b', 20)]),
      count: 2,
      ids: [`chat-${NOW}-3zzzzz`, 'chat-b', 'chat-a'],
    },
    { name: 'conversations of non-objects', existing: [], text: '{"conversations":[1,"x",null,true]}', count: 0, ids: [] },
    {
      name: 'a single conversation',
      existing: [],
      text: JSON.stringify({ app: 'other', version: 9, conversation: conversation('chat-c', 1) }),
      count: 1,
      ids: ['chat-c'],
    },
    {
      name: 'conversations wins over conversation; sort newest first, equal times keep their order',
      existing: [conversation('chat-old', 5)],
      text: JSON.stringify({ conversations: [conversation('chat-x', 5), conversation('chat-y', 7)], conversation: conversation('chat-z', 1) }),
      count: 2,
      ids: ['chat-y', 'chat-old', 'chat-x'],
    },
    {
      name: 'ids repeated inside the file',
      existing: [],
      text: JSON.stringify([conversation('chat-d', 2), conversation('chat-d', 1)]),
      count: 2,
      ids: ['chat-d', `chat-${NOW}-3zzzzz`],
    },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const s = setup({ conversations: row.existing.slice() });
      assert.equal(await s.io.importText(row.text), row.count);
      assert.deepEqual(s.state.conversations.map((c) => c.id), row.ids);
      assert.deepEqual(s.deps.toasts, [`${row.count} conversazione/i importata/e`]);
      assert.deepEqual(await storedConversations(s.deps.indexedDB), s.state.conversations);
      assert.deepEqual(s.rendered, ['history', 'conversation']);
      assert.equal(s.state.activeId, row.ids.length > 0 ? row.ids[0] : null);
    });
  }
});

test('files that are not import files merge nothing and show "File non valido"', async (t) => {
  for (const [name, text, message] of [
    ['the literal null', 'null', /Cannot read properties of null/],
    ['a number', '5', /^Formato non riconosciuto$/],
    ['an object without conversations', '{"conversation":0}', /^Formato non riconosciuto$/],
    ['not JSON', '{', /JSON/],
  ]) {
    await t.test(name, async () => {
      const existing = [conversation('chat-a', 1)];
      const s = setup({ conversations: existing });
      assert.equal(await s.io.importText(text), null);
      assert.equal(s.state.conversations, existing);
      assert.deepEqual(s.deps.toasts, ['File non valido']);
      assert.equal(s.deps.log.lines[0][0], 'Errore import:');
      assert.match(s.deps.log.lines[0][1].message, message);
      assert.deepEqual(s.storage.writes, []);
      assert.deepEqual(s.rendered, []);
    });
  }
});

test('the same file imported twice gets fresh ids the second time; the open conversation stays', async () => {
  const s = setup({ conversations: [conversation('chat-open', 1)], activeId: 'chat-open' });
  const text = JSON.stringify({ conversations: [conversation('chat-1', 5), conversation('chat-2', 4)] });
  await s.io.importText(text);
  await s.io.importText(text);
  const ids = s.state.conversations.map((c) => c.id);
  assert.equal(new Set(ids).size, 5);
  assert.ok(ids.slice(0, 4).filter((id) => id === 'chat-1' || id === 'chat-2').length === 2);
  assert.equal(s.state.activeId, 'chat-open');
});

test('an import whose save fails merges nothing and ends on the refusal, never on a count', async () => {
  const existing = [conversation('chat-a', 1)];
  const s = setup({ conversations: existing, noDatabase: true });
  assert.equal(await s.io.importText(JSON.stringify([conversation('chat-1', 1)])), null);
  assert.deepEqual(s.deps.toasts, ['Errore di salvataggio locale', 'Importazione non riuscita: salvataggio locale non riuscito. Nessuna conversazione importata.']);
  assert.equal(s.state.conversations, existing);
  assert.deepEqual(s.rendered, []);
});

test('an import while a request runs merges and saves but leaves the message list as it is', async () => {
  const s = setup({ conversations: [conversation('chat-open', 1)], activeId: 'chat-open', requestRunning: () => true });
  assert.equal(await s.io.importText(JSON.stringify([conversation('chat-1', 5)])), 1);
  assert.deepEqual(s.rendered, ['history']);
  assert.deepEqual(s.state.conversations.map((c) => c.id), ['chat-1', 'chat-open']);
  assert.deepEqual(s.deps.toasts, ['1 conversazione/i importata/e']);
});

test('a file that cannot be read shows "Errore lettura file"', async () => {
  const s = setup();
  const count = await s.io.importFile({ text: () => Promise.reject(new Error('denied')) });
  assert.equal(count, null);
  assert.deepEqual(s.deps.toasts, ['Errore lettura file']);
  assert.equal(await s.io.importFile({ text: async () => '[]' }), 0);
});
