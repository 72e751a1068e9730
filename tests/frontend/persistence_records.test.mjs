// Local persistence: load normalisation of every record, the legacy clean-up, preferences and
// write failures.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  createConversationStore,
  createKnowledgeStore,
  createPreferencesStore,
} from '../../frontend/src/persistence/stores.js';
import { freshId } from '../../frontend/src/persistence/ids.js';
import { sourceTokenOf } from '../../frontend/src/persistence/records.js';
import { fixedDeps, MemoryStorage, NOW, ThrowingStorage } from './persistence_fakes.mjs';

// The keys the stores read and write, as a stored profile holds them.
const KEYS = {
  conversations: 'velt-chat-conversations-v1',
  knowledge: 'velt-chat-knowledge-v1',
  theme: 'velt-chat-theme',
  favorites: 'velt-chat-favorite-tools-v1',
  model: 'velt-chat-selected-model-v1',
};

const FRESH_CHAT = `chat-${NOW}-4fzzzx`;

function stores(entries) {
  const storage = new MemoryStorage(entries);
  const deps = fixedDeps(storage);
  return {
    storage,
    deps,
    conversations: createConversationStore(deps),
    knowledge: createKnowledgeStore(deps),
    prefs: createPreferencesStore(deps),
  };
}

async function loadConversations(value) {
  const raw = typeof value === 'string' ? value : JSON.stringify(value);
  return stores({ [KEYS.conversations]: raw }).conversations.list();
}

async function loadMessage(message) {
  const [conversation] = await loadConversations([{ id: 'chat-1', messages: [message] }]);
  return conversation.messages;
}

test('fresh identifiers: prefix, milliseconds, six base-36 characters', () => {
  assert.equal(freshId('chat', () => NOW, () => 0.123456789), FRESH_CHAT);
  assert.equal(freshId('k', () => 5, () => 0.5), 'k-5-i');
  assert.equal(freshId('req', () => 5, () => 0), 'req-5-');
  assert.match(freshId('chat'), /^chat-\d+-[0-9a-z]{0,6}$/);
});

test('an empty storage gives no records, default favourites, theme "system" and no model', async () => {
  const s = stores({});
  assert.deepEqual(await s.conversations.list(), []);
  assert.deepEqual(await s.knowledge.list(), []);
  assert.deepEqual([...(await s.prefs.getFavorites())], ['@Archivio_Locale', '/confronta', '#tabella']);
  assert.equal(await s.prefs.getTheme(), 'system');
  assert.equal(await s.prefs.getModel(), null);
  assert.deepEqual(s.storage.writes, []);
});

test('conversation fields are normalised one by one', async () => {
  const list = await loadConversations([
    null,
    'text',
    [1],
    { id: '', title: '   ', updatedAt: '17', messages: 'none' },
    {
      id: 'chat-2',
      title: '  Contratti  ',
      updatedAt: 42,
      extra: true,
      messages: [
        { role: 'user', text: 'prima domanda', timestamp: 1 },
        { role: 'assistant', text: '   ', timestamp: 2 },
      ],
    },
    { id: 'chat-3', preview: '', messages: [{ role: 'user', text: 'x'.repeat(150), timestamp: 1 }] },
    { id: 'chat-4', messages: [{ role: 'user', text: `  ${'y'.repeat(120)}  `, timestamp: 1 }] },
  ]);
  assert.deepEqual(list[0], { id: FRESH_CHAT, title: 'Nuova conversazione', preview: '', updatedAt: NOW, messages: [] });
  assert.deepEqual(Object.keys(list[1]), ['id', 'title', 'preview', 'updatedAt', 'messages']);
  assert.equal(list[1].title, 'Contratti');
  assert.equal(list[1].preview, 'prima domanda', 'the last message whose text is not blank');
  assert.equal(list[1].updatedAt, 42);
  assert.equal(list[2].preview, '', 'a stored empty preview is kept');
  assert.equal(list[3].preview, 'y'.repeat(100));
  assert.equal(list.length, 4);
});

test('message normalisation table', async (t) => {
  const rows = [
    ['bad role dropped', { role: 'system', text: 'x', timestamp: 1 }, []],
    ['non-object dropped', 'ciao', []],
    [
      'user keeps runtimeText only as text, drops assistant fields',
      { role: 'user', text: 'ciao', timestamp: 3, runtimeText: 'ciao', status: 'error', trace: [], junk: 1 },
      [{ role: 'user', text: 'ciao', timestamp: 3, runtimeText: 'ciao' }],
    ],
    ['user without text runtimeText', { role: 'user', text: 5, timestamp: '3', runtimeText: 7 }, [{ role: 'user', text: '', timestamp: NOW }]],
    [
      'assistant with unknown status and nothing else',
      { role: 'assistant', text: 'ok', timestamp: 9, status: 'done', runtimeText: 'x' },
      [{ role: 'assistant', text: 'ok', timestamp: 9, status: 'complete', trace: [], citations: [], citation: null, contextMeta: null }],
    ],
    [
      'empty citations and a text citation',
      { role: 'assistant', text: '', timestamp: 1, status: 'cancelled', citations: [], citation: 'Fonte A' },
      [{ role: 'assistant', text: '', timestamp: 1, status: 'cancelled', trace: [], citations: ['Fonte A'], citation: 'Fonte A', contextMeta: null }],
    ],
  ];
  for (const [name, message, expected] of rows) {
    await t.test(name, async () => assert.deepEqual(await loadMessage(message), expected));
  }
});

test('citations: rebuilt objects, duplicates by docId or by label, chunk and highlight', async () => {
  const [message] = await loadMessage({
    role: 'assistant',
    text: 't',
    timestamp: 1,
    status: 'streaming',
    citations: [
      { label: 'Primo', docId: 'doc-1', chunkId: 'c1', page: 4, highlight: 'h', score: 3 },
      { label: 'Secondo', docId: 'doc-1', chunkId: 'c2' },
      '',
      null,
      7,
      ['x'],
      { label: 'Senza id', chunkId: 'c', highlight: 'h', page: '4' },
      { label: 'Senza id', chunkId: 'c', highlight: 'h', docName: 'altro' },
      { label: 'Senza id', chunkId: 'c', highlight: 'h', docId: 'doc-2' },
      'Testo',
      'Testo',
    ],
    citation: 'ignored when citations is non-empty',
  });
  assert.equal(message.status, 'streaming');
  assert.deepEqual(message.citations, [
    { label: 'Primo', docName: '', docId: 'doc-1', chunkId: 'c1', page: 4, highlight: 'h' },
    { label: 'Senza id', docName: '', docId: '', chunkId: 'c', page: null, highlight: 'h' },
    { label: 'Senza id', docName: '', docId: 'doc-2', chunkId: 'c', page: null, highlight: 'h' },
    'Testo',
  ]);
  assert.equal(message.citation, message.citations[0]);
});

test('trace entries and contextMeta', async () => {
  const [message] = await loadMessage({
    role: 'assistant',
    text: 't',
    timestamp: 1,
    status: 'error',
    trace: [
      { label: '[ROUTING]', value: 'llama-server', extra: 1 },
      { label: 3 },
      'testo',
      null,
      { snippet: { docId: 'd', chunkId: 'c', docName: 'n', page: Infinity, text: 'p', highlight: 5 }, sourceId: 'k-1', score: 4 },
    ],
    contextMeta: { policy: 'STRICT', historyCount: 2.7, sourceIds: ['@Contratti', 'Contratti', 5, '@a-b'], extra: 1 },
  });
  assert.deepEqual(message.trace, [
    { label: '[ROUTING]', value: 'llama-server' },
    { label: '', value: '' },
    { snippet: { docId: 'd', chunkId: 'c', docName: 'n', page: null, text: 'p', highlight: '' } },
  ]);
  assert.deepEqual(message.contextMeta, { policy: 'standard', historyCount: 2, sourceIds: ['@Contratti'] });
  const [strict] = await loadMessage({ role: 'assistant', contextMeta: { policy: 'strict', historyCount: -3, sourceIds: 'x' } });
  assert.deepEqual(strict.contextMeta, { policy: 'strict', historyCount: 0, sourceIds: [] });
});

test('knowledge sources are normalised and the token derived from the name', async () => {
  const s = stores({
    [KEYS.knowledge]: JSON.stringify([
      { id: 'k-9', name: ' Contratti 2024 ', path: '/d', scope: 'FLAT', status: 'busy', files: '3', active: 'false', sourceToken: 'Contratti' },
      { name: 'Città', scope: 'flat', status: 'indexing', files: 2, active: false, updatedAt: 5, lastIndexedAt: 6, errorCode: 'X', sourceToken: '@Mio_Token' },
      { name: '  ' },
      { name: '---' },
      42,
    ]),
  });
  const list = await s.knowledge.list();
  assert.deepEqual(list[0], {
    id: 'k-9',
    name: 'Contratti 2024',
    path: '/d',
    scope: 'recursive',
    status: 'ready',
    files: 0,
    active: true,
    updatedAt: NOW,
    lastIndexedAt: null,
    errorCode: null,
    sourceToken: '@Contratti_2024',
  });
  assert.deepEqual(list[1], {
    id: `k-${NOW}-4fzzzx`,
    name: 'Città',
    path: '',
    scope: 'flat',
    status: 'indexing',
    files: 2,
    active: false,
    updatedAt: 5,
    lastIndexedAt: 6,
    errorCode: 'X',
    sourceToken: '@Mio_Token',
  });
  assert.equal(list[2].name, 'Fonte locale');
  assert.equal(list[2].sourceToken, '@Fonte_locale');
  assert.equal(list[3].sourceToken, '@Fonte');
  assert.equal(list.length, 4);
  assert.equal(sourceTokenOf('Città'), '@Citta');
  assert.deepEqual(s.storage.writes, [], 'no legacy entry, no rewrite');
});

test('legacy clean-up removes only both-condition pairs and rewrites the key at once', async () => {
  const stored = [
    { id: 'k-1', path: '/Archivio/Contratti/Fornitori', name: 'Fornitori' },
    { id: 'k-1', path: '/home/me/contratti', name: 'Mia' },
    { id: 'k-2', path: '/Archivio/Policy' },
    { id: 'k-3', path: '/Archivio/Policy' },
  ];
  const s = stores({ [KEYS.knowledge]: JSON.stringify(stored) });
  const list = await s.knowledge.list();
  assert.deepEqual(list.map((k) => [k.id, k.path]), [
    ['k-1', '/home/me/contratti'],
    ['k-3', '/Archivio/Policy'],
  ]);
  assert.deepEqual(s.storage.writes, [KEYS.knowledge]);
  assert.equal(s.storage.getItem(KEYS.knowledge), JSON.stringify(list), 'the cleaned list, compact');
});

test('a failing clean-up write is logged and the cleaned list still returned', async () => {
  const storage = new ThrowingStorage({
    [KEYS.knowledge]: JSON.stringify([{ id: 'k-1', path: '/Archivio/Contratti/Fornitori' }, { id: 'k-5', name: 'A' }]),
  });
  const deps = fixedDeps(storage);
  const list = await createKnowledgeStore(deps).list();
  assert.deepEqual(list.map((k) => k.id), ['k-5']);
  assert.equal(deps.log.lines.length, 1);
  assert.equal(deps.log.lines[0][0], 'Errore salvataggio Knowledge:');
  assert.deepEqual(deps.toasts, [], 'the clean-up shows no notification');
});

test('broken knowledge JSON is logged and gives an empty list', async () => {
  const s = stores({ [KEYS.knowledge]: '{' });
  assert.deepEqual(await s.knowledge.list(), []);
  assert.equal(s.deps.log.lines[0][0], 'Errore lettura Knowledge:');
});

test('saves write compact JSON and report true', async () => {
  const s = stores({});
  assert.equal(await s.knowledge.save([]), true);
  assert.equal(s.storage.getItem(KEYS.knowledge), '[]');
  await s.prefs.setFavorites(new Set(['#json', '/strict']));
  assert.equal(s.storage.getItem(KEYS.favorites), '["#json","/strict"]');
  await s.prefs.setTheme('dark');
  await s.prefs.setModel('qwen2.5-7b-instruct');
  assert.equal(s.storage.getItem(KEYS.theme), 'dark');
  assert.equal(s.storage.getItem(KEYS.model), 'qwen2.5-7b-instruct');
  assert.equal(await s.prefs.getTheme(), 'dark');
  assert.equal(await s.prefs.getModel(), 'qwen2.5-7b-instruct');
});

test('a storage that throws on write: false, console lines and notifications; favourites silent', async () => {
  const deps = fixedDeps(new ThrowingStorage());
  assert.equal(await createKnowledgeStore(deps).save([]), false);
  await createPreferencesStore(deps).setFavorites(new Set(['/strict']));
  assert.deepEqual(deps.log.lines.map((l) => l[0]), [
    'Errore salvataggio Knowledge:',
    'Errore salvataggio preferiti:',
  ]);
  assert.deepEqual(deps.toasts, ['Errore salvataggio conoscenza']);
  await assert.rejects(createPreferencesStore(deps).setTheme('dark'), { name: 'QuotaExceededError' });
});

test('favourites: text elements of a stored array, defaults otherwise', async (t) => {
  for (const [name, raw, expected] of [
    ['mixed array', '["/strict",5,null,"#json"]', ['/strict', '#json']],
    ['empty array', '[]', []],
    ['not an array', '{"a":1}', ['@Archivio_Locale', '/confronta', '#tabella']],
    ['unparsable', '[', ['@Archivio_Locale', '/confronta', '#tabella']],
  ]) {
    await t.test(name, async () => {
      const s = stores({ [KEYS.favorites]: raw });
      assert.deepEqual([...(await s.prefs.getFavorites())], expected);
      assert.equal(s.deps.log.lines.length, 0);
    });
  }
});

test('theme: absent or empty reads "system"; any other text is returned as stored', async () => {
  assert.equal(await stores({ [KEYS.theme]: '' }).prefs.getTheme(), 'system');
  assert.equal(await stores({ [KEYS.theme]: 'sepia' }).prefs.getTheme(), 'sepia');
});
