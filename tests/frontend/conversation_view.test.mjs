// The conversation view in a jsdom page with an injected clock: the history list and its
// operations, the message rows, the Inspector and the Document Viewer, and records whose texts
// are markup.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { boot } from '../../frontend/src/boot.js';
import { createConversationView } from '../../frontend/src/conversation/view.js';
import { createDeferredRenderer } from '../../frontend/src/ui/deferred-renderer.js';
import { createRetrievalFeature } from '../../frontend/src/retrieval/feature.js';
import { textDocumentId } from '../../frontend/src/retrieval/documents.js';
import { STORAGE_KEYS } from '../../frontend/src/persistence/stores.js';
import { MemoryStorage } from './persistence_fakes.mjs';
import { pageContext, pageFeatures, until, untilStored } from './page_dom.mjs';

const at = (month, day, hour = 12, minute = 0) => new Date(2026, month, day, hour, minute).getTime();
const NOW = at(11, 18, 10, 30);
const SOURCE = { id: 'k-1', name: 'Contratti', active: true, status: 'ready', files: 2, scope: 'recursive' };
const HOSTILE = '<img src=x onerror=alert(1)>';

const conv = (id, updatedAt, messages = [], extra = {}) => ({ id, title: `Titolo ${id}`, preview: `Anteprima ${id}`, updatedAt, messages, ...extra });
const user = (text) => ({ role: 'user', text, timestamp: NOW });
const answer = (text, extra = {}) => ({ role: 'assistant', text, timestamp: NOW, status: 'complete', trace: [], citations: [], ...extra });
const escape = (text) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

// A booted page with the conversation view and the real Document Store; `busy` sets the state's
// runtime activation (`active`) and request phase (`phase`). The composer's height adjustments
// are recorded. The documents given are indexed into the store under SOURCE.
async function conversationPage({ conversations = [], knowledge = [], documents = [], source = SOURCE, confirmAnswers = [], width = 1440, now = NOW, renderer = null } = {}) {
  const storage = new MemoryStorage({
    [STORAGE_KEYS.conversations]: JSON.stringify(conversations),
    [STORAGE_KEYS.knowledge]: JSON.stringify(knowledge),
  });
  const page = pageContext({ storage, confirmAnswers, width });
  const { ctx } = page;
  ctx.now = () => now;
  const busy = {
    set active(on) {
      ctx.state.runtimeActivationInProgress = on;
    },
    set phase(on) {
      ctx.state.request = { ...ctx.state.request, phase: on ? 'generating' : 'idle' };
    },
  };
  const calls = [];
  const composer = { adjustHeight: () => calls.push('adjustComposerHeight') };
  const renderMarkdown = (text) => (text === '' ? '' : `<p>${escape(text)}</p>`);
  const documentStore = createRetrievalFeature(ctx);
  const rendering = renderer
    ? { renderMarkdown: renderer.render, answersReady: () => (renderer.loaded() ? null : renderer.whenLoaded()) }
    : { renderMarkdown };
  const conversation = createConversationView(ctx, { documentStore, composer, ...rendering });
  if (documents.length > 0) await documentStore.indexSource(source, documents);
  await boot(ctx, pageFeatures(ctx, { conversation }));
  // What the page's database holds once it passes `check`.
  const saved = (check, what = 'the save') => untilStored(page.indexedDB, check, what);
  return { ...page, busy, calls, saved, conversation, documentStore };
}

const win = (page) => page.win;
const click = (element) => element.dispatchEvent(new element.ownerDocument.defaultView.MouseEvent('click', { bubbles: true }));
const key = (element, name) => {
  const event = new element.ownerDocument.defaultView.KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true });
  element.dispatchEvent(event);
  return event;
};
const texts = (root, selector) => [...root.querySelectorAll(selector)].map((node) => node.textContent);
const historyTexts = (el) => [...el.historyList.children].map((node) => (node.classList.contains('history-group') ? `[${node.textContent}]` : node.querySelector('.history-item-title').textContent));
const nextFrame = (page) => new Promise((resolve) => win(page).requestAnimationFrame(() => resolve()));
const item = (el, id) => el.historyList.querySelector(`.history-item[data-id="${id}"]`);

test('a deletion the database refuses: the failure notice is the last word, and a restart shows the conversation', async (t) => {
  const page = await conversationPage({ conversations: [conv('a', at(11, 18, 9), [user('uno')])], confirmAnswers: [true] });
  const { el } = page.ctx;
  const { transaction } = IDBDatabase.prototype;
  t.mock.method(IDBDatabase.prototype, 'transaction', function (...args) {
    if (args[1] === 'readwrite') throw new DOMException('not enough space for domain', 'QuotaExceededError');
    return transaction.apply(this, args);
  });
  const saves = [];
  const { save } = page.ctx.stores.conversations;
  t.mock.method(page.ctx.stores.conversations, 'save', (...args) => saves.at(saves.push(save(...args)) - 1));
  const shown = [];
  new page.win.MutationObserver(() => shown.push(el.toast.textContent)).observe(el.toast, { childList: true, characterData: true, subtree: true });
  click(item(el, 'a').querySelector('.history-item-delete'));
  await until(() => shown.includes('Errore di salvataggio locale'), 'the failure notice');
  // The deletion has answered its refused save: nothing it shows after that comes later.
  assert.equal(saves.length, 1);
  assert.equal(await saves[0], false);
  assert.deepEqual(shown.filter((text) => text !== ''), ['Errore di salvataggio locale']);
  t.mock.restoreAll();
  assert.deepEqual((await page.saved(() => true)).map((c) => c.id), ['a']);
});

test('deleting the active conversation activates the most recently updated one; deleting the last shows the empty state', async () => {
  const page = await conversationPage({
    conversations: [conv('a', at(11, 18, 9), [user('uno')]), conv('b', at(11, 18, 10), [user('due')]), conv('c', at(11, 17, 9), [user('tre')])],
    confirmAnswers: [true, true, true, true],
  });
  const { ctx, questions } = page;
  const { el, state } = ctx;
  assert.equal(state.activeId, 'b', 'the boot opens the most recent');
  assert.deepEqual(historyTexts(el), ['[Oggi]', 'Titolo b', 'Titolo a', '[Ieri]', 'Titolo c']);

  click(item(el, 'b').querySelector('.history-item-delete'));
  assert.deepEqual(questions, ['Eliminare la conversazione “Titolo b”?']);
  assert.equal(state.activeId, 'a');
  await page.saved((list) => list.length === 2, 'the deletion');
  assert.deepEqual((await page.saved(() => true)).map((c) => c.id), ['a', 'c']);
  await until(() => el.toast.textContent === 'Conversazione eliminata', 'the notice once saved');
  assert.deepEqual(historyTexts(el), ['[Oggi]', 'Titolo a', '[Ieri]', 'Titolo c']);
  assert.equal(item(el, 'a').getAttribute('aria-current'), 'true');
  assert.deepEqual(texts(el.conversation, '.bubble.user .text-content'), ['uno']);

  click(item(el, 'c').querySelector('.history-item-delete'));
  assert.equal(state.activeId, 'a', 'deleting another one keeps the active one');
  click(item(el, 'a').querySelector('.history-item-delete'));
  assert.equal(state.activeId, null);
  await page.saved((list) => list.length === 0, 'the last deletion');
  assert.equal(el.historyList.children.length, 0);
  assert.equal(el.historyEmpty.hidden, false);
  const empty = el.conversation.querySelector('#emptyState.empty-state');
  assert.ok(empty, 'the empty state is shown');
  assert.equal(empty.querySelector('.empty-mark').textContent, 'Velt');
  assert.equal(empty.querySelector('h1').textContent, 'Parla con la tua conoscenza.');
  assert.equal(empty.querySelector('.suggestions').getAttribute('aria-label'), 'Suggerimenti iniziali');
  assert.deepEqual(texts(empty, '.suggestion strong'), ['Determinare un valore', 'Confrontare', 'Verificare', 'Vedere la fonte']);
});

test('a declined confirmation changes nothing and shows no notification', async () => {
  const page = await conversationPage({ conversations: [conv('a', at(11, 18, 9)), conv('b', at(11, 18, 10))], confirmAnswers: [false] });
  const { el, state } = page.ctx;
  const before = page.storage.writes.length;
  click(item(el, 'b').querySelector('.history-item-delete'));
  assert.deepEqual(page.questions, ['Eliminare la conversazione “Titolo b”?']);
  assert.deepEqual(state.conversations.map((c) => c.id), ['a', 'b']);
  assert.equal(state.activeId, 'b');
  assert.equal(page.storage.writes.length, before, 'nothing saved');
  assert.equal(el.toast.textContent, '');
  assert.equal(el.historyList.querySelectorAll('.history-item').length, 2);
});

test('refusals while a request runs: nothing changes, nothing is asked', async (t) => {
  const cases = [
    { name: 'create during the runtime activation', busy: { active: true, phase: false }, act: (el) => click(el.newChat), toast: 'Interrompi la richiesta prima di creare una nuova conversazione' },
    { name: 'open during a request', busy: { active: true, phase: true }, act: (el) => click(item(el, 'a')), toast: 'Interrompi la richiesta prima di cambiare conversazione' },
    { name: 'delete during a request', busy: { active: true, phase: true }, act: (el) => click(item(el, 'a').querySelector('.history-item-delete')), toast: 'Interrompi la richiesta prima di eliminare la conversazione' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await conversationPage({ conversations: [conv('a', at(11, 18, 9)), conv('b', at(11, 18, 10))], confirmAnswers: [true] });
      const { el, state } = page.ctx;
      Object.assign(page.busy, c.busy);
      c.act(el);
      assert.equal(el.toast.textContent, c.toast);
      assert.deepEqual(page.questions, []);
      assert.deepEqual(state.conversations.map((x) => x.id), ['a', 'b']);
      assert.equal(state.activeId, 'b');
    });
  }
  await t.test('the activation alone does not stop opening or deleting', async () => {
    const page = await conversationPage({ conversations: [conv('a', at(11, 18, 9)), conv('b', at(11, 18, 10))], confirmAnswers: [true] });
    const { el, state } = page.ctx;
    page.busy.active = true;
    click(item(el, 'a'));
    assert.equal(state.activeId, 'a');
    click(item(el, 'b').querySelector('.history-item-delete'));
    assert.deepEqual(state.conversations.map((x) => x.id), ['a']);
  });
});

test('a new conversation: first and active, saved, the sidebar closed and the composer focused', async () => {
  const page = await conversationPage({ conversations: [conv('a', at(11, 18, 9), [user('uno')])], width: 600 });
  const { el, state } = page.ctx;
  page.ctx.drawers.openSidebar();
  assert.ok(el.chatSidebar.classList.contains('open'));
  const created = page.conversation.newConversation();
  assert.equal(created.title, 'Nuova conversazione');
  assert.match(created.id, /^chat-\d+-\w+$/);
  assert.deepEqual(state.conversations.map((c) => c.id), [created.id, 'a']);
  assert.equal(state.activeId, created.id);
  const stored = await page.saved((list) => list.length === 2);
  assert.deepEqual(stored[0], { id: created.id, title: 'Nuova conversazione', preview: '', updatedAt: NOW, messages: [] });
  assert.deepEqual(historyTexts(el), ['[Oggi]', 'Nuova conversazione', 'Titolo a']);
  assert.equal(item(el, created.id).querySelector('.history-item-preview').textContent, 'Nessun messaggio');
  assert.ok(el.conversation.querySelector('#emptyState'));
  assert.equal(el.chatSidebar.classList.contains('open'), false);
  assert.equal(page.ctx.document.activeElement, el.composer);
});

test('history items: their parts, keyboard access, and the delete button that does not open', async () => {
  const page = await conversationPage({
    conversations: [conv('a', at(11, 16, 9, 5)), conv('b', at(11, 18, 10)), conv('c', at(11, 17, 8, 0), [], { preview: '' })],
    confirmAnswers: [false],
  });
  const { el, state } = page.ctx;
  assert.deepEqual(historyTexts(el), ['[Oggi]', 'Titolo b', '[Ieri]', 'Titolo c', '[16 dicembre]', 'Titolo a']);
  const a = item(el, 'a');
  assert.equal(a.getAttribute('role'), 'button');
  assert.equal(a.tabIndex, 0);
  assert.equal(a.getAttribute('aria-label'), 'Apri conversazione Titolo a');
  assert.equal(a.hasAttribute('aria-current'), false);
  assert.equal(a.querySelector('.history-item-time').textContent, '09:05');
  assert.equal(a.querySelector('.history-item-preview').textContent, 'Anteprima a');
  assert.equal(item(el, 'c').querySelector('.history-item-preview').textContent, 'Nessun messaggio');
  const remove = a.querySelector('button.history-item-delete');
  assert.deepEqual([remove.textContent, remove.title, remove.getAttribute('aria-label')], ['×', 'Elimina', 'Elimina Titolo a']);

  assert.equal(key(a, 'Enter').defaultPrevented, true);
  assert.equal(state.activeId, 'a');
  assert.ok(item(el, 'a').classList.contains('active'));
  key(item(el, 'c'), ' ');
  assert.equal(state.activeId, 'c');
  key(item(el, 'b'), 'x');
  assert.equal(state.activeId, 'c', 'other keys do nothing');
  key(item(el, 'b').querySelector('.history-item-delete'), 'Enter');
  assert.equal(state.activeId, 'c', 'Enter on the delete button does not open');
  click(item(el, 'b').querySelector('.history-item-delete'));
  assert.equal(state.activeId, 'c', 'deleting (declined here) never opens');
  assert.equal(page.questions.length, 1);
});

test('the search finds a word that occurs only in an answer; no match shows only the note', async () => {
  const page = await conversationPage({
    conversations: [
      conv('a', at(11, 18, 9), [user('domanda'), answer('La clausola ZEBRA vale il 10%.')]),
      conv('b', at(11, 18, 10), [user('altro')]),
    ],
  });
  const { el } = page.ctx;
  const search = (text) => {
    el.historySearch.value = text;
    el.historySearch.dispatchEvent(new page.win.Event('input', { bubbles: true }));
  };
  search('  Zebra ');
  assert.deepEqual(historyTexts(el), ['[Oggi]', 'Titolo a']);
  assert.equal(el.historyEmpty.hidden, true);
  search('assente');
  assert.equal(el.historyList.children.length, 0);
  assert.equal(el.historyEmpty.hidden, false);
  assert.equal(el.historyEmpty.textContent, 'Nessuna conversazione trovata.');
  search('');
  assert.deepEqual(historyTexts(el), ['[Oggi]', 'Titolo b', 'Titolo a']);
});

test('a long history lists its newest conversations and more on request; the search looks through all of them', async () => {
  const conversations = Array.from({ length: 10000 }, (_, i) => conv(`c${i}`, at(11, 18, 10) - i * 60000, [user(`Scadenza della pratica ${i}`)], { title: `Pratica ${i}` }));
  const page = await conversationPage({ conversations });
  const { el, state } = page.ctx;
  const items = () => el.historyList.querySelectorAll('.history-item');
  const more = () => el.historyList.querySelector('.history-more');
  const search = (text) => {
    el.historySearch.value = text;
    el.historySearch.dispatchEvent(new page.win.Event('input', { bubbles: true }));
  };
  assert.equal(items().length, 200);
  assert.equal(items()[199].dataset.id, 'c199');
  assert.deepEqual([more().tagName, more().type, more().textContent], ['BUTTON', 'button', 'Mostra altre conversazioni · 9800 non mostrate']);
  assert.equal(el.historyList.lastElementChild, more());
  assert.equal(state.activeId, 'c0');

  click(more());
  assert.equal(items().length, 400);
  assert.equal(more().textContent, 'Mostra altre conversazioni · 9600 non mostrate');
  assert.equal(page.win.document.activeElement, more(), 'the focus stays on the button');
  assert.equal(state.activeId, 'c0', 'the button opens nothing');
  assert.equal(el.historyList.querySelectorAll('.history-group').length, new Set([...items()].map((i) => new Date(at(11, 18, 10) - Number(i.dataset.id.slice(1)) * 60000).getDate())).size, 'one header per day over both pages');

  search('pratica 9999');
  assert.deepEqual([...items()].map((i) => i.dataset.id), ['c9999']);
  assert.equal(more(), null);
  search('scadenza della pratica 12');
  assert.equal(items().length, 111, 'c12, c120…c129 and c1200…c1299');
  search('pratica');
  assert.equal(items().length, 200, 'a new search starts again from the first rows');
  assert.equal(more().textContent, 'Mostra altre conversazioni · 9800 non mostrate');
  click(item(el, 'c150'));
  assert.equal(state.activeId, 'c150');
  for (let i = 0; i < 49; i += 1) click(more());
  assert.equal(items().length, 10000);
  assert.equal(more(), null, 'everything shown: no button');
  assert.equal(page.win.document.activeElement, items()[9800], 'the focus goes to the first item added last');
  const last = Array.from({ length: 199 }, (_, i) => conv(`d${i}`, at(11, 18, 9) - i, [], { title: 'Uno' }));
  const small = await conversationPage({ conversations: [...last, conv('d199', 1, [], { title: 'Uno' })] });
  assert.equal(small.ctx.el.historyList.querySelector('.history-more'), null, 'exactly the limit: no button');
  const over = await conversationPage({ conversations: [...last, conv('d199', 1), conv('d200', 0)] });
  assert.equal(over.ctx.el.historyList.querySelector('.history-more').textContent, 'Mostra altre conversazioni · 1 non mostrata');
});

test('a hundred thousand stored conversations: the page boots and says how many it does not show', async () => {
  const conversations = Array.from({ length: 100000 }, (_, i) => ({ id: `c${i}`, messages: [] }));
  const page = await conversationPage({ conversations });
  const { el } = page.ctx;
  assert.equal(el.historyList.querySelectorAll('.history-item').length, 200);
  assert.equal(el.historyList.querySelector('.history-more').textContent, 'Mostra altre conversazioni · 99800 non mostrate');
  assert.deepEqual(page.log.lines.filter((line) => line[0] === 'Errore avvio pagina:'), []);
});

test('a stored date that cannot be written is listed with the fallback and the page boots', async () => {
  const page = await conversationPage({ conversations: [conv('broken', 1e20, [user('ciao')]), conv('ok', at(11, 18, 9))] });
  const { el, state } = page.ctx;
  assert.equal(state.activeId, 'broken');
  assert.deepEqual(historyTexts(el), ['[Data sconosciuta]', 'Titolo broken', '[Oggi]', 'Titolo ok']);
  assert.equal(item(el, 'broken').querySelector('.history-item-time').textContent, '--:--');
  assert.deepEqual(texts(el.conversation, '.text-content'), ['ciao']);
  assert.deepEqual(page.log.lines.filter((line) => line[0] === 'Errore avvio pagina:'), []);
  click(item(el, 'ok'));
  assert.equal(state.activeId, 'ok', 'the handlers are attached');
});

test('message rows: tokens highlighted only in user bubbles, answers rendered, line breaks kept', async () => {
  const page = await conversationPage({
    conversations: [conv('a', NOW, [user('/strict quanto vale\n@Contratti e #json?'), answer('Vedi /strict e #json.')])],
  });
  const { el } = page.ctx;
  const [userRow, answerRow] = el.conversation.querySelectorAll('.message');
  assert.deepEqual(texts(userRow, '.avatar'), ['TU']);
  assert.deepEqual(texts(answerRow, '.avatar'), ['Velt']);
  const userText = userRow.querySelector('.bubble.user > .text-content');
  assert.equal(userText.textContent, '/strict quanto vale\n@Contratti e #json?');
  assert.deepEqual([...userText.querySelectorAll('span.mention')].map((s) => [s.className, s.textContent]), [
    ['mention cmd', '/strict'],
    ['mention src', '@Contratti'],
    ['mention tag', '#json'],
  ]);
  const answerText = answerRow.querySelector('.bubble:not(.user) > .text-content');
  assert.equal(answerText.innerHTML, '<p>Vedi /strict e #json.</p>');
  assert.equal(answerRow.querySelectorAll('.mention').length, 0);
  assert.equal(answerRow.querySelector('.meta-container, .citation-list, .request-note'), null, 'no trace, citation or note');
});

test('answers wait for the renderer loaded on first use: drawn rendered once it loads, as escaped text when it cannot', async () => {
  const cases = [
    { loads: true, html: '<p><strong>Sì</strong> &lt;b&gt;</p>', logged: 0 },
    { loads: false, html: '**Sì** &lt;b&gt;', logged: 1 },
  ];
  for (const { loads, html, logged } of cases) {
    let settle = null;
    const errors = [];
    const renderer = createDeferredRenderer({
      load: () => new Promise((resolve, reject) => {
        settle = () => (loads ? resolve((text) => `<p><strong>Sì</strong> ${escape(text.slice('**Sì** '.length))}</p>`) : reject(new Error('offline')));
      }),
      fallback: (text) => escape(text),
      log: { error: (...args) => errors.push(args) },
    });
    const page = await conversationPage({ conversations: [conv('a', NOW, [user('Domanda'), answer('**Sì** <b>')])], renderer });
    const { el } = page.ctx;
    assert.equal(el.conversation.querySelectorAll('.message').length, 0, 'nothing is drawn before the renderer is there');
    assert.ok(settle, 'the booted page starts loading the renderer');
    settle();
    await until(() => el.conversation.querySelectorAll('.message').length === 2, 'the conversation drawn');
    assert.equal(el.conversation.querySelector('.bubble:not(.user) > .text-content').innerHTML, html);
    assert.equal(errors.length, logged);
  }
});

test('status notes: a cancelled empty answer and a failed one', async () => {
  const page = await conversationPage({
    conversations: [conv('a', NOW, [user('uno'), answer('', { status: 'cancelled' }), answer('parziale', { status: 'error' }), answer('fine', { status: 'streaming' })])],
  });
  const bubbles = [...page.ctx.el.conversation.querySelectorAll('.bubble:not(.user)')];
  assert.equal(bubbles[0].querySelector('.text-content').textContent, '');
  assert.deepEqual([...bubbles].map((b) => [...b.querySelectorAll('.request-note')].map((n) => [n.className, n.textContent])), [
    [['trace request-note', 'Generazione interrotta dall’utente.']],
    [['trace request-note error', 'Generazione interrotta per un errore.']],
    [],
  ]);
});

test('trace and citations: label and excerpt entries; buttons only for documents the store has', async () => {
  const documents = [{ name: 'Contratto.txt', path: '/d/Contratto.txt', relativePath: 'Contratto.txt', text: 'Articolo 1.\nLa Penale di recesso è pari al 10%.' }];
  const docId = 'doc-k-1-';
  const page = await conversationPage({ documents, conversations: [] });
  const { ctx } = page;
  const id = [...page.documentStore.documents.keys()][0];
  assert.ok(id.startsWith(docId));
  const message = answer('Risposta', {
    trace: [
      { label: '[POLICY]', value: 'STRICT' },
      { snippet: { docId: id, chunkId: `${id}-chunk-1`, docName: 'Contratto.txt', page: null, text: 'la penale di recesso', highlight: '' } },
      { snippet: { docId: 'doc-gone', chunkId: '', docName: '', page: null, text: 'testo perso', highlight: '' } },
      { snippet: { docId: '', chunkId: '', docName: '', page: null, text: 'senza nome', highlight: '' } },
    ],
    citations: [
      { label: 'Contratto.txt', docName: 'Contratto.txt', docId: id, chunkId: `${id}-chunk-1`, page: null, highlight: 'PENALE DI RECESSO' },
      { label: '', docName: 'Perso.txt', docId: 'doc-gone', chunkId: '', page: null, highlight: '' },
      { label: '', docName: '', docId: 'doc-x', chunkId: '', page: null, highlight: '' },
      'Nota a mano',
    ],
  });
  const container = page.conversation.renderMessage(message, false);
  assert.ok(container.classList.contains('text-content'), 'renderMessage returns the text container');
  const row = container.closest('.message');
  assert.equal(row.parentElement, ctx.el.conversation, 'the row is appended');
  const meta = row.querySelector('.meta-container');
  assert.ok(meta.classList.contains('visible'));
  const [label, ...snippets] = meta.querySelector('.trace').children;
  assert.equal(label.querySelector('strong').textContent, '[POLICY]');
  assert.equal(label.textContent, '[POLICY] STRICT');
  assert.deepEqual(snippets.map((s) => [s.tagName, s.className, s.open, s.querySelector('summary').textContent]), [
    ['DETAILS', 'trace-snippet', false, 'Estratto da: Contratto.txt▾'],
    ['DETAILS', 'trace-snippet', false, 'Estratto da: doc-gone▾'],
    ['DETAILS', 'trace-snippet', false, 'Estratto da: Documento▾'],
  ]);
  assert.deepEqual(snippets.map((s) => s.querySelector('.snippet-content').firstChild.textContent), ['la penale di recesso', 'testo perso', 'senza nome']);
  assert.deepEqual(snippets.map((s) => texts(s, 'button.trace-source-link')), [['→ Apri documento originale'], [], []]);
  assert.ok(snippets[0].querySelector('.snippet-content br'));
  assert.deepEqual([...row.querySelectorAll('.citation-list > .citation')].map((c) => [c.tagName, c.textContent]), [
    ['BUTTON', 'Contratto.txt'],
    ['SPAN', 'Perso.txt'],
    ['SPAN', 'Fonte'],
    ['SPAN', 'Nota a mano'],
  ]);

  click(snippets[0].querySelector('.trace-source-link'));
  await until(() => !ctx.el.docViewer.hidden, 'the viewer from the excerpt');
  assert.equal(ctx.el.dvBody.querySelector('mark').textContent, 'La Penale di recesso', 'the excerpt text is the highlight when it has none');
  click(ctx.el.closeDocBtn);
  assert.deepEqual([ctx.el.docViewer.hidden, ctx.el.defaultInspector.hidden], [true, false]);
  click(row.querySelector('button.citation'));
  await until(() => !ctx.el.docViewer.hidden, 'the viewer from the citation');
  assert.equal(ctx.el.dvBody.querySelector('mark').textContent, 'Penale di recesso', 'a highlight of other case is found');
});

test('an answer read back from storage: its excerpts and citations get their passage from the store', async () => {
  const text = 'Articolo 1.\nLa penale di recesso è pari al 10%.';
  const documents = [{ name: 'Contratto.txt', path: '/d/Contratto.txt', relativePath: 'Contratto.txt', text }];
  const page = await conversationPage({ documents });
  const { ctx } = page;
  const id = [...page.documentStore.documents.keys()][0];
  const chunkId = page.documentStore.chunksBySource.get(SOURCE.id)[0].chunkId;
  // The stored form: the chunk named, no passage and no part to mark.
  const message = answer('Risposta', {
    trace: [
      { snippet: { docId: id, chunkId, docName: 'Contratto.txt', page: null, text: '', highlight: '' } },
      { snippet: { docId: id, chunkId: `${id}-chunk-9`, docName: 'Contratto.txt', page: null, text: '', highlight: '' } },
    ],
    citations: [{ label: 'Contratto.txt', docName: 'Contratto.txt', docId: id, chunkId, page: null, highlight: '' }],
  });
  const row = page.conversation.renderMessage(message, false).closest('.message');
  const snippets = [...row.querySelectorAll('.trace-snippet')];
  assert.deepEqual(snippets.map((s) => s.querySelector('.snippet-content').firstChild?.textContent ?? ''), [text, '']);
  click(row.querySelector('button.citation'));
  await until(() => !ctx.el.docViewer.hidden, 'the viewer from the citation');
  assert.equal(ctx.el.dvBody.querySelector('mark').textContent, text, 'the cited chunk is marked');
  click(ctx.el.closeDocBtn);
  click(snippets[0].querySelector('.trace-source-link'));
  await until(() => !ctx.el.docViewer.hidden, 'the viewer from the excerpt');
  assert.equal(ctx.el.dvBody.querySelector('mark').textContent, text);
});

test('citations follow the Document Store: dead while it is empty at the start, live once it holds the document, rows kept during a request', async () => {
  const documents = [{ name: 'Contratto.txt', path: '/d/Contratto.txt', relativePath: 'Contratto.txt', text: 'La penale è pari al 10%.' }];
  const id = textDocumentId(SOURCE.id, documents[0]);
  const citation = { label: 'Contratto.txt', docName: 'Contratto.txt', docId: id, chunkId: `${id}-chunk-1`, page: null, highlight: 'penale' };
  const snippet = { docId: id, chunkId: `${id}-chunk-1`, docName: 'Contratto.txt', page: null, text: 'la penale', highlight: '' };
  const other = { id: 'k-2', name: 'Altro', active: true, status: 'ready', files: 1, scope: 'recursive' };
  const otherDocuments = [{ name: 'Nota.txt', path: '/e/Nota.txt', relativePath: 'Nota.txt', text: 'Una nota qualsiasi.' }];
  const page = await conversationPage({ conversations: [conv('a', NOW, [user('Penale?'), answer('Il 10%.', { trace: [{ snippet }], citations: [citation] })])] });
  const { ctx } = page;
  const { el } = ctx;
  const controls = () => [
    [...el.conversation.querySelectorAll('.citation')].map((node) => `${node.tagName} ${node.textContent}`),
    texts(el.conversation, 'button.trace-source-link'),
    el.sourceLink.hidden,
  ];
  const dead = [['SPAN Contratto.txt'], [], true];
  const live = [['BUTTON Contratto.txt'], ['→ Apri documento originale'], false];
  assert.deepEqual(controls(), dead, 'rendered at the start, before the store holds the document');

  await page.documentStore.indexSource(SOURCE, documents);
  assert.deepEqual(controls(), live, 'the refresh filled the store');
  click(el.conversation.querySelector('button.citation'));
  await until(() => !el.docViewer.hidden, 'the viewer from the citation');
  assert.deepEqual(texts(el.dvBody, 'mark'), ['penale']);
  click(el.closeDocBtn);

  const row = el.conversation.querySelector('.message');
  await page.documentStore.indexSource(other, otherDocuments);
  assert.equal(el.conversation.querySelector('.message'), row, 'a change that touches no citation redraws nothing');
  page.documentStore.clearSource(SOURCE.id);
  assert.deepEqual(controls(), dead, 'the source was removed');

  // While a request runs, the rows stay as they are: the live answer keeps streaming into its row.
  const drawn = el.conversation.querySelector('.message');
  page.busy.active = true;
  page.busy.phase = true;
  const streaming = page.conversation.renderMessage(answer('', { status: 'streaming' }), true);
  await page.documentStore.indexSource(SOURCE, documents);
  assert.equal(streaming.isConnected, true, 'the live answer is still on the page');
  assert.equal(el.conversation.querySelector('.message'), drawn);
});

test('an animated trace becomes visible after it was added', async () => {
  const page = await conversationPage();
  const container = page.conversation.renderMessage(answer('', { status: 'streaming', trace: [{ label: '[ROUTING]', value: 'Mock runtime' }] }), true);
  const meta = container.closest('.message').querySelector('.meta-container');
  assert.equal(meta.classList.contains('visible'), false);
  await until(() => meta.classList.contains('visible'), 'the fade-in');
});

test('the Document Viewer: badges, the first match marked, plain text without one, the unknown document', async () => {
  const documents = [{ name: 'Contratto.md', path: '/d/Contratto.md', relativePath: 'Contratto.md', text: 'Titolo\n\nLa PENALE è dovuta.\nLa penale è doppia.' }];
  const page = await conversationPage({ documents });
  const { ctx } = page;
  const { el } = ctx;
  const id = [...page.documentStore.documents.keys()][0];
  const cases = [
    { ref: { docId: id, chunkId: 'c', page: 4, highlight: 'penale è' }, marks: ['PENALE è'], badges: ['fonte: Contratti', 'formato: Markdown', 'pagina: 4'] },
    { ref: { docId: id, chunkId: 'c', page: null, highlight: 'non presente' }, marks: [], badges: ['fonte: Contratti', 'formato: Markdown'] },
    { ref: { docId: id, chunkId: 'c', page: null, highlight: '' }, marks: [], badges: ['fonte: Contratti', 'formato: Markdown'] },
  ];
  for (const c of cases) {
    el.dvBody.textContent = 'vecchio';
    await page.conversation.openDocumentViewer(c.ref);
    assert.equal(el.dvTitle.textContent, 'Contratto.md');
    assert.deepEqual(texts(el.dvBadges, '.doc-badge'), c.badges);
    assert.equal(el.dvBody.textContent, 'Titolo\n\nLa PENALE è dovuta.\nLa penale è doppia.');
    assert.deepEqual(texts(el.dvBody, 'mark'), c.marks);
    assert.equal(el.dvBody.children.length, c.marks.length, 'nothing but the text and the mark');
    assert.deepEqual([el.docViewer.hidden, el.defaultInspector.hidden], [false, true]);
    await nextFrame(page);
    assert.equal(ctx.document.activeElement, el.dvBody);
  }
  click(el.closeDocBtn);
  for (const ref of [{ docId: 'doc-sconosciuto', highlight: 'x' }, { docId: '', highlight: 'x' }, null]) {
    el.toast.textContent = '';
    await page.conversation.openDocumentViewer(ref);
    assert.equal(el.toast.textContent, 'Documento non disponibile');
    assert.deepEqual([el.docViewer.hidden, el.defaultInspector.hidden], [true, false], 'the default view stays');
  }
});

test('the viewer opens the Inspector drawer in a medium window; back keeps the drawer open', async () => {
  const documents = [{ name: 'a.txt', path: '/d/a.txt', relativePath: 'a.txt', text: 'testo' }];
  const page = await conversationPage({ documents, width: 900 });
  const { ctx } = page;
  const { el } = ctx;
  await page.conversation.openDocumentViewer({ docId: [...page.documentStore.documents.keys()][0], highlight: 'testo' });
  assert.ok(el.chatInspector.classList.contains('is-open'));
  assert.deepEqual([el.docViewer.hidden, el.defaultInspector.hidden], [false, true]);
  click(el.closeDocBtn);
  assert.ok(el.chatInspector.classList.contains('is-open'));
  assert.deepEqual([el.docViewer.hidden, el.defaultInspector.hidden], [true, false]);
});

test('the context panel keeps the last answer’s STRICT after the toggle was switched off', async () => {
  const meta = (policy, historyCount) => ({ policy, historyCount, sourceIds: [] });
  const page = await conversationPage({
    conversations: [
      conv('a', at(11, 18, 9), [user('/strict x'), answer('uno', { contextMeta: meta('strict', 3) }), user('y'), answer('', { status: 'error' })]),
      conv('b', at(11, 18, 8), [user('z')]),
    ],
  });
  const { el, state } = page.ctx;
  const panel = () => [el.contextPolicy.textContent, el.contextMessageCount.textContent, el.contextMessageLimit.textContent];
  assert.deepEqual(panel(), ['STRICT', '3', '4']);
  state.strictMode = true;
  click(item(el, 'b'));
  assert.deepEqual(panel(), ['STRICT', '0', '4'], 'without an answer: the toggle and no history');
  state.strictMode = false;
  click(item(el, 'a'));
  assert.deepEqual(panel(), ['STRICT', '3', '4']);
  page.conversation.showContextInfo(false, 2);
  assert.deepEqual(panel(), ['STANDARD', '2', '4']);
});

test('the last-source card: a document citation, a text citation, and the reset', async () => {
  const documents = [{ name: 'Contratto.txt', path: '/d/Contratto.txt', relativePath: 'Contratto.txt', text: 'La penale è pari al 10%.' }];
  const page = await conversationPage({ documents });
  const { ctx } = page;
  const { el, state } = ctx;
  const id = [...page.documentStore.documents.keys()][0];
  const docCitation = { label: 'Contratto.txt · Pagina 2', docName: 'Contratto.txt', docId: id, chunkId: `${id}-chunk-1`, page: 2, highlight: 'penale' };
  const card = () => [el.lastSourceCard.classList.contains('is-empty'), el.lastSourceTitle.textContent, el.lastSourceMeta.textContent, el.sourceLink.hidden];
  const show = (messages) => {
    state.conversations = [conv('a', NOW, messages)];
    state.activeId = 'a';
    page.conversation.renderConversation();
  };
  const cases = [
    { messages: [user('x'), answer('r', { citations: [docCitation] }), answer('senza')], card: [false, 'Contratto.txt', `Pagina 2 · Estratto ${id}-chunk-1`, false], ref: docCitation },
    { messages: [answer('r', { citations: [{ ...docCitation, docName: '', page: null, chunkId: '' }] })], card: [false, 'Contratto.txt · Pagina 2', 'Documento locale', false], ref: 'same' },
    { messages: [answer('r', { citations: [{ label: '', docName: '', docId: 'doc-gone', chunkId: 'c9', page: null, highlight: '' }] })], card: [false, 'Fonte documentale', 'Estratto c9', true], ref: 'same' },
    { messages: [answer('r', { citations: ['Archivio cartaceo'] })], card: [false, 'Archivio cartaceo', 'Provenienza registrata nella conversazione.', true], ref: null },
    { messages: [answer('r', { citation: 'Solo citation' })], card: [false, 'Solo citation', 'Provenienza registrata nella conversazione.', true], ref: null },
    { messages: [answer('r')], card: [true, 'Nessuna fonte selezionata', 'Le informazioni sulla provenienza compariranno qui.', true], ref: null },
  ];
  for (const c of cases) {
    show(c.messages);
    assert.deepEqual(card(), c.card, c.card[1]);
    if (c.ref === 'same') assert.equal(state.lastSourceRef, state.conversations[0].messages.at(-1).citations[0]);
    else assert.equal(state.lastSourceRef, c.ref);
  }
  show(cases[0].messages);
  click(el.sourceLink);
  await until(() => !el.docViewer.hidden, 'the viewer from the card');
  assert.deepEqual(texts(el.dvBody, 'mark'), ['penale']);
  state.conversations = [];
  state.activeId = null;
  page.conversation.renderConversation();
  assert.deepEqual(card(), [true, 'Nessuna fonte selezionata', 'Le informazioni sulla provenienza compariranno qui.', true]);
});

test('the active sources and the command list', async () => {
  const page = await conversationPage({
    knowledge: [
      { ...SOURCE },
      { id: 'k-2', name: 'Spenta', active: false, status: 'ready', files: 1 },
      { id: 'k-3', name: 'Nuova', active: true, status: 'indexing', files: 0 },
    ],
  });
  const { el, state } = page.ctx;
  page.conversation.renderActiveSources();
  assert.deepEqual([...el.inspectorSources.children].map((line) => [line.className, line.firstChild.className, line.textContent]), [
    ['inspector-source-item', 'dot-sm ready', 'Contratti2 file'],
    ['inspector-source-item', 'dot-sm indexing', 'Nuova0 file'],
  ]);
  state.update({ knowledge: [] });
  assert.deepEqual([...el.inspectorSources.children].map((line) => [line.className, line.textContent]), [['rule', 'Nessuna fonte attiva.']], 'the view follows the knowledge list');
  assert.deepEqual([...el.inspectorCommands.querySelectorAll('.command')].map((line) => [line.querySelector('code').textContent, line.lastChild.textContent]), [
    ['/strict', "Vincola l'interpretazione alle fonti disponibili"],
    ['/source', 'Richiede la provenienza delle informazioni usate'],
    ['/confronta', 'Confronto analitico tra documenti'],
    ['/verifica', "Verifica se un'affermazione è supportata dalle fonti"],
  ]);
});

test('a suggestion fills the composer, focuses it and adjusts its height; it never sends', async () => {
  const page = await conversationPage();
  const { el } = page.ctx;
  const suggestions = el.conversation.querySelectorAll('.suggestion');
  const prompts = [];
  for (const button of suggestions) {
    click(button.querySelector('span'));
    prompts.push(el.composer.value);
    assert.equal(page.ctx.document.activeElement, el.composer);
  }
  assert.deepEqual(prompts, [
    'Quanto ammonta la penale di recesso?',
    'Confronta le condizioni di recesso nei due contratti.',
    'Verifica se questa affermazione è supportata dalle fonti.',
    'Mostrami la fonte utilizzata per questa informazione.',
  ]);
  assert.deepEqual(page.calls, ['adjustComposerHeight', 'adjustComposerHeight', 'adjustComposerHeight', 'adjustComposerHeight']);
});

test('markup in titles, file names, labels and an imported history stays literal', async () => {
  const documents = [{ name: `${HOSTILE}.txt`, path: `/d/${HOSTILE}.txt`, relativePath: `${HOSTILE}.txt`, text: `testo ${HOSTILE} fine` }];
  const page = await conversationPage({ documents, source: { ...SOURCE, name: HOSTILE }, knowledge: [{ ...SOURCE, name: HOSTILE }] });
  const { ctx } = page;
  const { el, state } = ctx;
  const id = [...page.documentStore.documents.keys()][0];
  const citation = { label: HOSTILE, docName: HOSTILE, docId: id, chunkId: HOSTILE, page: null, highlight: HOSTILE };
  const imported = {
    conversations: [
      {
        id: HOSTILE,
        title: HOSTILE,
        preview: HOSTILE,
        updatedAt: NOW,
        messages: [
          { role: 'user', text: `${HOSTILE} #${'tag'}`, timestamp: NOW },
          {
            role: 'assistant',
            text: 'risposta',
            timestamp: NOW,
            status: 'complete',
            trace: [{ label: HOSTILE, value: HOSTILE }, { snippet: { docId: id, chunkId: HOSTILE, docName: HOSTILE, page: null, text: HOSTILE, highlight: HOSTILE } }],
            citations: [citation, HOSTILE],
            contextMeta: { policy: 'standard', historyCount: 1, sourceIds: [] },
          },
        ],
      },
    ],
  };
  Object.defineProperty(el.importFile, 'files', { configurable: true, value: [new page.win.File([JSON.stringify(imported)], 'cronologia.json')] });
  el.importFile.dispatchEvent(new page.win.Event('change'));
  await until(() => state.conversations.length === 1, 'the import');
  page.conversation.renderActiveSources();
  assert.equal(el.toast.textContent, '1 conversazione/i importata/e');
  assert.equal(ctx.document.querySelectorAll('img').length, 0, 'no element was made from a text');
  const listed = el.historyList.querySelector('.history-item');
  assert.deepEqual([listed.querySelector('.history-item-title').textContent, listed.querySelector('.history-item-preview').textContent], [HOSTILE, HOSTILE]);
  assert.equal(listed.getAttribute('aria-label'), `Apri conversazione ${HOSTILE}`);
  assert.equal(listed.dataset.id, HOSTILE);
  assert.equal(el.conversation.querySelector('.bubble.user .text-content').textContent, `${HOSTILE} #tag`);
  assert.equal(el.conversation.querySelector('.trace-entry').textContent, `${HOSTILE} ${HOSTILE}`);
  assert.equal(el.conversation.querySelector('.trace-snippet summary').textContent, `Estratto da: ${HOSTILE}▾`);
  assert.deepEqual(texts(el.conversation, '.citation'), [HOSTILE, HOSTILE]);
  assert.deepEqual([el.lastSourceTitle.textContent, el.lastSourceMeta.textContent], [HOSTILE, `Estratto ${HOSTILE}`]);
  assert.deepEqual(texts(el.inspectorSources, '.inspector-source-name'), [HOSTILE]);
  click(el.conversation.querySelector('button.citation'));
  await until(() => !el.docViewer.hidden, 'the viewer');
  assert.equal(el.dvTitle.textContent, `${HOSTILE}.txt`);
  assert.deepEqual(texts(el.dvBadges, '.doc-badge'), [`fonte: ${HOSTILE}`, 'formato: TXT']);
  assert.deepEqual(texts(el.dvBody, 'mark'), [HOSTILE]);
  assert.equal(ctx.document.querySelectorAll('img').length, 0);
  click(item(el, HOSTILE).querySelector('.history-item-delete'));
  assert.deepEqual(page.questions, [`Eliminare la conversazione “${HOSTILE}”?`]);
});
