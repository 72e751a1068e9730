// Command Registry, directive parsing and the Context Builder: a table of message texts, the
// history window and the place of the evidence message.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  buildEvidenceMessage,
  buildRequestContext,
  extractTokens,
  findRegistryItem,
  listRegistryCategory,
  listRegistryItems,
  listRegistryPrefix,
  listSourceItems,
  parseDirectives,
  toggleSourceMode,
  toggleStrictMode,
  withEvidenceMessage,
} from '../../frontend/src/context/index.js';
import { scopeSourceIds } from '../../frontend/src/retrieval/index.js';

const BASE = "Sei un assistente AI professionale e utile integrato nell'interfaccia Velt.";
const STRICT =
  'MODALITÀ STRICT: rispondi esclusivamente sulla base delle evidenze documentali autorizzate e disponibili nel ' +
  "contesto. Non colmare eventuali lacune con conoscenza esterna. Se l'informazione richiesta non è supportata dalle " +
  "evidenze disponibili, dichiara chiaramente che l'informazione non è presente.";
const SOURCE = "Quando utilizzi una fonte documentale, mantieni esplicita la provenienza dell'informazione.";
const COMPARE = 'La richiesta richiede un confronto analitico tra le evidenze disponibili.';
const VERIFY =
  'La richiesta richiede una verifica: distingui ciò che è supportato, ciò che non è supportato e ciò che non è ' +
  'determinabile dalle evidenze.';
const TABLE = 'FORMATTAZIONE: restituisci i dati principali in una tabella Markdown.';
const JSON_SENTENCE = 'FORMATTAZIONE: restituisci un oggetto JSON valido quando la natura della risposta lo consente.';

function source(overrides) {
  return { id: 'k-1', name: 'Contratti 2024', path: '/a', scope: 'recursive', status: 'ready', files: 3, active: true, sourceToken: '@Contratti_2024', ...overrides };
}

function state(overrides = {}) {
  return {
    knowledge: [source()],
    strictMode: false,
    sourceMode: false,
    runtime: { mode: 'llama', status: 'ready', endpoint: '', model: null },
    ...overrides,
  };
}

const TEXT_CASES = [
  {
    name: 'a question with /confronta and #tabella',
    text: 'Quali penali prevede il contratto? /confronta #tabella',
    clean: 'Quali penali prevede il contratto?',
    flags: { compare: true, table: true },
    prompt: [BASE, COMPARE, TABLE].join(' '),
  },
  {
    name: '/strict and /source before a question',
    text: '/strict /source Qual è il termine di notifica?',
    clean: 'Qual è il termine di notifica?',
    flags: { strict: true, requestSources: true },
    prompt: [STRICT, SOURCE].join(' '),
    policy: 'strict',
  },
  {
    name: 'the strict toggle without the command',
    state: { strictMode: true },
    text: 'Domanda semplice',
    clean: 'Domanda semplice',
    flags: { strict: true },
    prompt: STRICT,
    policy: 'strict',
  },
  {
    name: 'the source toggle without the command',
    state: { sourceMode: true },
    text: 'Domanda',
    clean: 'Domanda',
    flags: { requestSources: true },
    prompt: [BASE, SOURCE].join(' '),
  },
  {
    name: 'the archive and an unknown source before a question',
    text: '@Archivio_Locale @Fornitori Quali clausole?',
    clean: '@Fornitori Quali clausole?',
    prompt: `${BASE} Ambito richiesto: @Archivio_Locale.`,
    requested: ['@Archivio_Locale'],
    unknown: ['@Fornitori'],
    sources: ['@Archivio_Locale', '@Fornitori'],
  },
  {
    name: 'a source token written twice, then a folder token',
    text: '@Contratti_2024 e @Contratti_2024 @Archivio_Locale',
    clean: 'e',
    prompt: `${BASE} Ambito richiesto: @Contratti_2024, @Contratti_2024, @Archivio_Locale.`,
    requested: ['@Contratti_2024', '@Contratti_2024', '@Archivio_Locale'],
    sources: ['@Contratti_2024', '@Contratti_2024', '@Archivio_Locale'],
  },
  {
    name: 'a multi-line message reaches the model as one line',
    text: 'Prima riga\n\n  seconda\triga\r\n/verifica\nterza',
    clean: 'Prima riga seconda riga terza',
    flags: { verify: true },
    prompt: [BASE, VERIFY].join(' '),
  },
  { name: 'a message that is only #json', text: '#json', clean: '', flags: { json: true }, prompt: [BASE, JSON_SENTENCE].join(' ') },
  {
    name: 'a comma after a token sets the flag and keeps the token',
    text: 'Confronta /confronta, poi #tabella.',
    clean: 'Confronta /confronta, poi #tabella.',
    flags: { compare: true, table: true },
    prompt: [BASE, COMPARE, TABLE].join(' '),
  },
  {
    name: 'unknown and upper-case commands stay and set nothing',
    text: '/Strict /confrontare #Tabella domanda',
    clean: '/Strict /confrontare #Tabella domanda',
    prompt: BASE,
    commands: ['/Strict', '/confrontare'],
    tags: ['#Tabella'],
  },
  {
    name: 'tokens without white space between them: only the first is found',
    text: 'x /strict/source #json#tabella',
    clean: 'x /strict/source #json#tabella',
    flags: { strict: true, json: true },
    prompt: [STRICT, JSON_SENTENCE].join(' '),
    policy: 'strict',
    commands: ['/strict'],
    tags: ['#json'],
  },
  {
    name: 'a prefix inside a word is not a token; an accented letter ends one',
    text: 'mail a@Archivio_Locale e @Città',
    clean: 'mail a@Archivio_Locale e @Città',
    prompt: BASE,
    unknown: ['@Citt'],
    sources: ['@Citt'],
  },
  {
    name: 'every flag together, sentences in fixed order',
    text: '#json #tabella /verifica /confronta /source @Archivio_Locale testo',
    clean: 'testo',
    flags: { json: true, table: true, verify: true, compare: true, requestSources: true },
    prompt: [BASE, SOURCE, COMPARE, VERIFY, TABLE, JSON_SENTENCE, 'Ambito richiesto: @Archivio_Locale.'].join(' '),
    requested: ['@Archivio_Locale'],
    sources: ['@Archivio_Locale'],
  },
  { name: 'an empty text', text: '', clean: '', prompt: BASE },
];

const NO_FLAGS = { strict: false, requestSources: false, compare: false, verify: false, table: false, json: false };

test('message texts: directives, clean text, sources and the system prompt', async (t) => {
  for (const c of TEXT_CASES) {
    await t.test(c.name, () => {
      const s = state(c.state);
      const ctx = buildRequestContext(s, { messages: [] }, c.text);
      const d = ctx.directives;
      assert.equal(d.rawText, c.text);
      assert.equal(d.cleanText, c.clean);
      const flags = Object.fromEntries(Object.keys(NO_FLAGS).map((k) => [k, d[k]]));
      assert.deepEqual(flags, { ...NO_FLAGS, ...c.flags });
      if (c.commands) assert.deepEqual(d.commands, c.commands);
      if (c.tags) assert.deepEqual(d.tags, c.tags);
      assert.deepEqual(d.sources, c.sources ?? []);
      assert.deepEqual(ctx.payload, [
        { role: 'system', content: c.prompt },
        { role: 'user', content: c.clean },
      ]);
      assert.deepEqual(ctx.requestedSources.map((e) => e.id), c.requested ?? []);
      assert.deepEqual(ctx.unknownSources, c.unknown ?? []);
      assert.deepEqual(ctx.contextMeta, { policy: c.policy ?? 'standard', historyCount: 0, sourceIds: c.sources ?? [] });
      assert.ok(!d.cleanText.includes('\n'));
    });
  }
});

test('the archive is requested in the prompt even when no folder is ready, and a folder entry is found', () => {
  const s = state({ knowledge: [source({ status: 'indexing' })] });
  const ctx = buildRequestContext(s, null, '@Archivio_Locale @Contratti_2024 ciao');
  assert.deepEqual(
    ctx.requestedSources.map((e) => [e.id, e.available]),
    [
      ['@Archivio_Locale', false],
      ['@Contratti_2024', false],
    ],
  );
  assert.equal(ctx.requestedSources[1].knowledgeId, 'k-1');
});

test('token extraction per prefix', () => {
  assert.deepEqual(extractTokens('/a /b_2 x/c\t/d!', '/'), ['/a', '/b_2', '/d']);
  assert.deepEqual(extractTokens('@a.b @', '@'), ['@a']);
  assert.deepEqual(extractTokens('\u00a0#x', '#'), ['#x']);
});

test('history window: the last four user and assistant messages with a text', async (t) => {
  const s = state();
  const sixMessages = [
    { role: 'user', text: 'u1', runtimeText: 'u1' },
    { role: 'assistant', text: 'a1', status: 'complete' },
    { role: 'user', text: 'u2 /confronta', runtimeText: 'u2' },
    { role: 'assistant', text: '', status: 'cancelled' },
    { role: 'user', text: '#tabella  u3\n@Archivio_Locale @Ignoto' },
    { role: 'assistant', text: '**a3**', status: 'error' },
  ];

  await t.test('six messages give the last four; a stored user text is cleaned now', () => {
    const ctx = buildRequestContext(s, { messages: sixMessages }, 'nuova');
    assert.deepEqual(ctx.payload.slice(1), [
      { role: 'user', content: 'u2' },
      { role: 'assistant', content: '' },
      { role: 'user', content: 'u3 @Ignoto' },
      { role: 'assistant', content: '**a3**' },
      { role: 'user', content: 'nuova' },
    ]);
    assert.equal(ctx.contextMeta.historyCount, 4);
  });

  await t.test('the first request carries none', () => {
    assert.equal(buildRequestContext(s, { messages: [] }, 'x').contextMeta.historyCount, 0);
    assert.equal(buildRequestContext(s, { id: 'chat-1' }, 'x').payload.length, 2);
  });

  await t.test('other roles and messages without a text are skipped', () => {
    const messages = [
      { role: 'user', text: 'keep-1' },
      { role: 'system', text: 'no' },
      { role: 'assistant' },
      { role: 'user', text: 42 },
      null,
      { role: 'assistant', text: 'keep-2' },
    ];
    const ctx = buildRequestContext(s, { messages }, 'x');
    assert.deepEqual(ctx.payload.slice(1, -1).map((m) => m.content), ['keep-1', 'keep-2']);
    assert.equal(ctx.contextMeta.historyCount, 2);
  });

  await t.test('the stored messages are not changed', () => {
    const copy = structuredClone(sixMessages);
    buildRequestContext(s, { messages: sixMessages }, 'x');
    assert.deepEqual(sixMessages, copy);
  });
});

test('the Inspector hook receives the context meta at once', () => {
  const seen = [];
  buildRequestContext(state({ strictMode: true }), { messages: [{ role: 'user', text: 'a' }] }, '@X b', {
    showContextMeta: (meta) => seen.push(meta),
  });
  assert.deepEqual(seen, [{ policy: 'strict', historyCount: 1, sourceIds: ['@X'] }]);
});

test('evidence message: blocks, skipped blanks, fallback headings, pages', () => {
  const evidence = [
    { snippet: { docName: 'Contratto.docx', docId: 'd1', text: '  Penale 10%.  ' }, score: 3 },
    { snippet: { docName: 'Vuoto.txt', text: '   ' } },
    { docId: 'doc-2', text: 'Notifica entro 30 giorni', page: 4 },
    { text: 'Senza nome' },
    { snippet: { docName: '', docId: '', text: 'Anonimo', page: null } },
    null,
    'testo',
  ];
  assert.deepEqual(buildEvidenceMessage(evidence), {
    role: 'system',
    content:
      'Evidenze documentali autorizzate per questa richiesta:\n\n' +
      '[Contratto.docx]\nPenale 10%.\n\n---\n\n' +
      '[doc-2, pagina 4]\nNotifica entro 30 giorni\n\n---\n\n' +
      '[Fonte 3]\nSenza nome\n\n---\n\n' +
      '[Fonte 4]\nAnonimo',
  });
  assert.equal(buildEvidenceMessage([{ snippet: { text: ' ' } }, { text: null }]), null);
  assert.equal(buildEvidenceMessage(undefined), null);
});

test('evidence placement: right before the last user turn, on a copy', async (t) => {
  const evidence = [{ snippet: { docName: 'A', text: 'x' } }];
  const evidenceMessage = buildEvidenceMessage(evidence);

  await t.test('after the history, before the user turn', () => {
    const context = buildRequestContext(state(), { messages: [{ role: 'user', text: 'prima' }, { role: 'assistant', text: 'ok' }] }, 'dopo');
    const before = structuredClone(context.payload);
    const payload = withEvidenceMessage(context, evidence);
    assert.deepEqual(payload.map((m) => m.role), ['system', 'user', 'assistant', 'system', 'user']);
    assert.deepEqual(payload[3], evidenceMessage);
    assert.deepEqual(context.payload, before, 'the context is not changed');
    payload[0].content = 'changed';
    assert.equal(context.payload[0].content, before[0].content, 'each message is copied');
  });

  await t.test('a payload without a user message gets it at the end', () => {
    const payload = withEvidenceMessage({ payload: [{ role: 'system', content: 'S' }, { role: 'assistant', content: 'A' }] }, evidence);
    assert.deepEqual(payload.map((m) => m.role), ['system', 'assistant', 'system']);
  });

  await t.test('no evidence message leaves a plain copy', () => {
    const context = { payload: [{ role: 'system', content: 'S' }, { role: 'user', content: 'U' }] };
    const payload = withEvidenceMessage(context, [{ text: '' }]);
    assert.deepEqual(payload, context.payload);
    assert.notEqual(payload[1], context.payload[1]);
  });
});

test('registry: the folders its entries name, source entries rebuilt on every read', async (t) => {
  await t.test('the entries a message names decide which folders are searched', () => {
    const s = state({
      knowledge: [
        source(),
        source({ id: 'k-2', name: 'Policy', sourceToken: '@Policy', active: false }),
        source({ id: 'k-3', name: 'Fornitori', sourceToken: '@Fornitori' }),
        source({ id: 'k-4', name: 'Bozze', sourceToken: '@Bozze', status: 'indexing' }),
      ],
    });
    const cases = [
      ['@Archivio_Locale penale', ['k-1', 'k-3'], [], 'the archive: every active, ready folder in list order'],
      ['@Fornitori penale', ['k-3'], [], 'a folder token: that folder only'],
      ['@Fornitori @Archivio_Locale penale', ['k-3', 'k-1'], [], 'each folder once, in request order'],
      ['@Policy penale', [], [], 'a folder switched off'],
      ['@Bozze penale', [], [], 'a folder still indexing'],
      ['/strict /source /confronta /verifica #tabella #json penale', [], [], 'commands and tags name no folder'],
      ['@Altro penale', [], ['@Altro'], 'a word that names no entry'],
    ];
    for (const [text, scope, unknown, why] of cases) {
      const { requestedSources, unknownSources } = buildRequestContext(s, null, text);
      assert.deepEqual(scopeSourceIds(requestedSources, s.knowledge), scope, why);
      assert.deepEqual(unknownSources, unknown, why);
    }
  });

  await t.test('status labels and availability', () => {
    const cases = [
      [{ status: 'ready' }, 'Contratti 2024 · 3 file · Pronto', true],
      [{ status: 'indexing' }, 'Contratti 2024 · 3 file · In corso', false],
      [{ status: 'error' }, 'Contratti 2024 · 3 file · Errore', false],
      [{ status: 'empty', files: 0 }, 'Contratti 2024 · 0 file · Vuoto', false],
      [{ status: 'strano' }, 'Contratti 2024 · 3 file · strano', false],
      [{ status: 'ready', active: false }, 'Contratti 2024 · disattivata', false],
    ];
    for (const [overrides, desc, available] of cases) {
      const [archive, entry] = listSourceItems(state({ knowledge: [source(overrides)] }));
      assert.deepEqual([entry.desc, entry.available], [desc, available], JSON.stringify(overrides));
      assert.equal(archive.available, available);
    }
  });

  await t.test('the archive without a ready folder, and in mock mode', () => {
    const none = listSourceItems(state({ knowledge: [] }))[0];
    assert.deepEqual([none.available, none.desc], [false, "Archivio disponibile dopo l'indicizzazione di almeno una fonte"]);
    const mock = listSourceItems(state({ knowledge: [], runtime: { mode: 'mock' } }))[0];
    assert.deepEqual([mock.available, mock.desc], [true, "Ricerca nell'insieme delle fonti Knowledge pronte"]);
  });

  await t.test('entries follow the knowledge list at every read', () => {
    const s = state({ knowledge: [] });
    assert.equal(findRegistryItem(s, '@Contratti_2024'), null);
    s.knowledge.push(source());
    assert.equal(findRegistryItem(s, '@Contratti_2024').knowledgeId, 'k-1');
    assert.equal(parseDirectives(s, '@Contratti_2024 x').cleanText, 'x');
  });

  await t.test('lookup is exact and case-sensitive; categories and prefixes', () => {
    const s = state();
    assert.equal(findRegistryItem(s, '/STRICT'), null);
    assert.equal(findRegistryItem(s, '#json').type, 'tag');
    assert.deepEqual(listRegistryCategory(s, 'commands').map((e) => e.id), ['/strict', '/source', '/confronta', '/verifica']);
    assert.deepEqual(listRegistryCategory(s, 'sources').map((e) => e.id), ['@Archivio_Locale', '@Contratti_2024']);
    assert.deepEqual(listRegistryCategory(s, 'tags').map((e) => e.id), ['#tabella', '#json']);
    assert.deepEqual(listRegistryCategory(s, 'altro'), []);
    assert.deepEqual(listRegistryPrefix(s, '@').map((e) => e.id), ['@Archivio_Locale', '@Contratti_2024']);
    assert.deepEqual(listRegistryPrefix(s, '#').map((e) => e.id), ['#tabella', '#json']);
    assert.deepEqual(listRegistryPrefix(s, '/').length, 4);
    assert.deepEqual(listRegistryPrefix(s, '!'), []);
  });

  await t.test('a reader changing an entry does not change the registry', () => {
    const s = state();
    listRegistryItems(s)[0].desc = 'x';
    assert.equal(listRegistryItems(s)[0].desc, "Vincola l'interpretazione alle fonti disponibili");
  });
});

test('header toggles flip the flag, the button and announce it', () => {
  const s = state();
  const classes = new Set();
  const attributes = {};
  const button = {
    classList: { toggle: (name, on) => (on ? classes.add(name) : classes.delete(name)) },
    setAttribute: (name, value) => (attributes[name] = value),
  };
  const toasts = [];
  const toast = (text) => toasts.push(text);

  assert.equal(toggleStrictMode(s, { button, toast }), true);
  assert.deepEqual([s.strictMode, classes.has('enabled'), attributes['aria-pressed']], [true, true, 'true']);
  assert.equal(parseDirectives(s, 'x').strict, true);
  toggleStrictMode(s, { button, toast });
  assert.deepEqual([s.strictMode, classes.has('enabled'), attributes['aria-pressed']], [false, false, 'false']);
  toggleSourceMode(s, { toast });
  toggleSourceMode(s, { toast });
  assert.deepEqual(toasts, ['Modalità Strict attiva', 'Modalità Strict disattivata', 'Provenienza richiesta', 'Provenienza opzionale']);
  assert.equal(s.sourceMode, false);
});
