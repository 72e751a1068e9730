// The message list after turns (jsdom): whatever the turns left on screen — completed, stopped
// and failed answers, traces with excerpts, citations whose documents come and go, conversations
// switched in between, a long conversation opened in slices — equals what a page started afresh
// on the saved records shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { STORAGE_KEYS } from '../../frontend/src/persistence/stores.js';
import { MemoryStorage } from './persistence_fakes.mjs';
import { contentEvent, jsonResponse, liveBody, settleUntil } from './runtime_support.mjs';
import { pageWindow, until } from './page_dom.mjs';
import { featurePage } from './feature_page.mjs';
import { createMessageList } from '../../frontend/src/conversation/message-list.js';
import { buildEmptyState, buildMessageRow } from '../../frontend/src/conversation/message-row.js';
import { element } from '../../frontend/src/ui/element.js';

const SOURCE = { id: 'k-1', name: 'Contratti', path: '/d', active: true, status: 'ready', files: 2, scope: 'recursive', sourceToken: '@Contratti' };
const CONTRACT = { name: 'Contratto.txt', path: '/d/Contratto.txt', relativePath: 'Contratto.txt', text: 'Articolo 1.\nLa penale di recesso è pari al 10% del canone annuo.' };
const POLICY = { name: 'Policy.md', path: '/d/Policy.md', relativePath: 'Policy.md', text: '# Policy\nIl recesso va comunicato per iscritto entro trenta giorni.' };

const citation = (docId, docName) => ({ label: docName, docName, docId, chunkId: `${docId}-chunk-1`, page: null, highlight: 'penale' });
// Stored excerpts name their chunk without its passage, as the page saves them: the Document Store
// gives the passage back while the document is indexed.
const snippet = (docId, docName) => ({ snippet: { docId, chunkId: `${docId}-chunk-1`, docName, page: null, highlight: '' } });
const asked = (text, at) => ({ role: 'user', text, timestamp: at });
const answered = (text, at, extra = {}) => ({ role: 'assistant', text, timestamp: at, status: 'complete', trace: [], citations: [], ...extra });

// Stored conversations: `turns` turns whose answers carry excerpts and citations of the two
// documents (ids from `ids`), a text citation, a stopped and a failed answer among them.
function storedConversation(id, turns, updatedAt, ids) {
  const messages = [];
  for (let t = 0; t < turns; t += 1) {
    const at = updatedAt - (turns - t) * 1000;
    messages.push(asked(`Domanda ${t} su /strict e #json`, at));
    const status = t % 7 === 3 ? 'cancelled' : t % 7 === 5 ? 'error' : 'complete';
    messages.push(
      answered(`Risposta **${t}**\n\n| a | b |\n|---|---|\n| ${t} | x |`, at + 1, {
        status,
        trace: [{ label: '[RETRIEVAL]', value: '2 evidenza/e' }, snippet(ids.contract, 'Contratto.txt'), snippet(ids.policy, 'Policy.md')],
        citations: t % 2 === 0 ? [citation(ids.contract, 'Contratto.txt'), citation(ids.policy, 'Policy.md'), 'Nota a mano'] : [],
        citation: t % 2 === 0 ? null : citation(ids.policy, 'Policy.md'),
      }),
    );
  }
  return { id, title: `Conversazione ${id}`, preview: '', updatedAt, messages };
}

// The page with the real conversation, chat and composer features over a scripted server: each
// chat request takes the next of `script` ('ok' streams an answer, 'fail' answers 500, 'hold'
// streams a first fragment and waits for the stop). `documents` are indexed before the boot.
async function renderPage(storage, documents, indexedDB = undefined) {
  const script = [];
  const completions = ({ signal }) => {
    const step = script.shift() ?? 'ok';
    if (step === 'fail') return jsonResponse({ error: { message: 'guasto' } }, 500);
    const body = liveBody(signal);
    body.push(contentEvent('Secondo **Contratto.txt** la penale '));
    if (step === 'ok') {
      body.push(contentEvent('è pari al 10%.\n\n| voce | valore |\n|---|---|\n| penale | 10% |'));
      body.push('data: [DONE]\n\n');
      body.end();
    }
    return new Response(body.stream, { status: 200, headers: { 'Content-Type': 'text/event-stream' } });
  };
  return { ...(await featurePage({ storage, indexedDB, documents, source: SOURCE, completions })), script };
}

const rowsIn = (ctx) => ctx.el.conversation.querySelectorAll('.message').length;
const activeMessages = (ctx) => ctx.state.conversations.find((c) => c.id === ctx.state.activeId).messages.length;
const allRows = (ctx, what) => until(() => rowsIn(ctx) === activeMessages(ctx), what);

async function turn(page, text, step = 'ok') {
  const { ctx, win } = page;
  const send = win.document.getElementById('send');
  page.script.push(step);
  const before = activeMessages(ctx);
  win.document.getElementById('composer').value = text;
  send.click();
  if (step === 'hold') {
    await settleUntil(() => ctx.state.request.firstTokenAt !== null, 'the first fragment');
    send.click();
  }
  await until(() => send.textContent === '↑' && activeMessages(ctx) === before + 2, `the end of the turn "${text}"`);
}

function open(page, id) {
  const item = page.ctx.el.historyList.querySelector(`.history-item[data-id="${id}"]`);
  item.dispatchEvent(new page.win.MouseEvent('click', { bubbles: true }));
}

// The message list of a page started afresh on what `page` stored, with `documents`, opened on `id`.
async function freshRender(page, documents, id) {
  const { storage } = page;
  const fresh = await renderPage(new MemoryStorage(Object.fromEntries(Object.values(STORAGE_KEYS).map((k) => [k, storage.getItem(k)]).filter(([, v]) => v !== null))), documents, page.indexedDB);
  if (fresh.ctx.state.activeId !== id) open(fresh, id);
  await allRows(fresh.ctx, 'the fresh page’s rows');
  return fresh.ctx.el.conversation.innerHTML;
}

test('after turns of every ending, switches and documents that come, the rows equal a fresh render of the saved records', async () => {
  const probe = await renderPage(new MemoryStorage(), [CONTRACT, POLICY]);
  const [contract, policy] = [...probe.documentStore.documents.keys()];
  const ids = { contract, policy };
  const now = Date.now();
  const storage = new MemoryStorage({
    [STORAGE_KEYS.conversations]: JSON.stringify([storedConversation('chat-a', 12, now, ids), storedConversation('chat-b', 60, now - 60000, ids)]),
    [STORAGE_KEYS.knowledge]: JSON.stringify([SOURCE]),
  });
  // The page starts with only the contract indexed: the policy's buttons appear once it is.
  const page = await renderPage(storage, [CONTRACT]);
  const { ctx } = page;
  assert.equal(ctx.state.activeId, 'chat-a');
  await allRows(ctx, 'the first conversation');
  assert.deepEqual([...ctx.el.conversation.children[1].querySelectorAll('button.citation')].map((b) => b.textContent), ['Contratto.txt']);
  const shown = (id) => freshRender(page, ids.policyIndexed ? [CONTRACT, POLICY] : [CONTRACT], id);

  await turn(page, 'Quanto vale la penale @Contratti?');
  await turn(page, 'E il recesso?', 'hold');
  await turn(page, 'Riprova', 'fail');
  assert.equal(ctx.el.conversation.innerHTML, await shown('chat-a'), 'chat-a after a completed, a stopped and a failed turn');
  const notes = [...ctx.el.conversation.querySelectorAll('.message:nth-last-child(-n+4) .request-note')].map((n) => n.textContent);
  assert.deepEqual(notes, ['Generazione interrotta dall’utente.', 'Generazione interrotta per un errore.']);

  open(page, 'chat-b');
  await allRows(ctx, 'the long conversation in slices');
  assert.equal(ctx.el.conversation.innerHTML, await shown('chat-b'), 'chat-b opened');
  await page.documentStore.indexSource(SOURCE, [CONTRACT, POLICY]);
  ids.policyIndexed = true;
  await turn(page, 'Cosa dice la policy?');
  const firstAnswer = ctx.el.conversation.children[1];
  assert.deepEqual([...firstAnswer.querySelectorAll('button.citation')].map((b) => b.textContent), ['Contratto.txt', 'Policy.md'], 'the earliest rows got the buttons of the document indexed since');
  assert.equal(ctx.el.conversation.innerHTML, await shown('chat-b'), 'chat-b after a turn with a document indexed since it opened');

  open(page, 'chat-a');
  await allRows(ctx, 'chat-a again');
  await turn(page, 'Ultima domanda', 'hold');
  assert.equal(ctx.el.conversation.innerHTML, await shown('chat-a'), 'chat-a after switching back and a stopped turn');
});

test('a turn that ends while the earlier rows of a long conversation are still being built', async () => {
  const now = Date.now();
  const ids = { contract: 'doc-x', policy: 'doc-y' };
  const storage = new MemoryStorage({
    [STORAGE_KEYS.conversations]: JSON.stringify([storedConversation('chat-short', 1, now, ids), storedConversation('chat-long', 150, now - 60000, ids)]),
  });
  const page = await renderPage(storage, []);
  const { ctx } = page;
  open(page, 'chat-long');
  assert.ok(rowsIn(ctx) < activeMessages(ctx), 'the last rows are shown first');
  assert.equal(ctx.el.conversation.lastElementChild.querySelector('.text-content strong').textContent, '149', 'the newest answer is among them');
  await turn(page, 'Una domanda mentre la lista si completa');
  await allRows(ctx, 'every row');
  assert.equal(ctx.el.conversation.innerHTML, await freshRender(page, [], 'chat-long'));
});

test('a conversation longer than the rows a page holds: its last thousand messages under a note counting the others', async () => {
  const now = Date.now();
  const messages = [];
  for (let t = 0; t < 502; t += 1) messages.push(asked(`Domanda ${t}`, now - 2000 + t), answered(`Risposta ${t}`, now - 2000 + t));
  const storage = new MemoryStorage({ [STORAGE_KEYS.conversations]: JSON.stringify([{ id: 'chat-huge', title: 'Lunga', preview: '', updatedAt: now, messages }]) });
  const page = await renderPage(storage, []);
  const { ctx } = page;
  await until(() => rowsIn(ctx) === 1000, 'the thousand rows');
  const list = ctx.el.conversation;
  assert.deepEqual([list.firstElementChild.className, list.firstElementChild.textContent], [
    'conversation-note',
    'I primi 4 messaggi di questa conversazione non sono mostrati: per leggerli tutti esporta la conversazione.',
  ]);
  assert.equal(list.children[1].textContent, 'TUDomanda 2');
  assert.equal(list.lastElementChild.textContent, 'VeltRisposta 501\n');
  await turn(page, 'Ancora una');
  assert.deepEqual([list.children.length, list.lastElementChild.previousElementSibling.textContent], [1003, 'TUAncora una']);
  assert.equal(list.firstElementChild.className, 'conversation-note', 'the note stays above the rows');
});

// The message list alone, its tasks run one by one: a document indexed while the earlier rows of
// a long conversation are being built, then the render the view makes on the store's change.
test('a document indexed while the earlier rows are built: the list ends as a full render with the document', () => {
  const { win } = pageWindow();
  const doc = win.document;
  const ids = { contract: 'doc-c', policy: 'doc-p' };
  const conversation = storedConversation('chat-long', 150, Date.now(), ids);
  const indexed = new Set();
  const listOf = () => {
    const list = doc.createElement('div');
    const tasks = [];
    let now = 0;
    const messageList = createMessageList({
      list,
      buildRow: (message, animate, view) => buildMessageRow(doc, message, animate, view),
      buildEmpty: () => buildEmptyState(doc),
      buildNote: (text) => element(doc, 'p', 'conversation-note', text),
      view: { renderMarkdown: (text) => `<p>${text}</p>`, hasDocument: (docId) => indexed.has(docId), passageOf: () => null, later: (fn) => fn(), refs: new WeakMap() },
      schedule: (fn) => tasks.push(fn),
      // Each reading of the clock is 10 ms on: a slice builds a few rows.
      clock: () => (now += 10),
      keepPosition: (prepend) => prepend(),
    });
    const drain = () => {
      while (tasks.length > 0) tasks.shift()();
    };
    return { list, messageList, tasks, drain };
  };
  const shown = listOf();
  shown.messageList.render(conversation);
  shown.tasks.shift()();
  assert.ok(shown.tasks.length > 0, 'earlier rows are still to be built');
  indexed.add(ids.contract);
  shown.messageList.render(conversation);
  shown.drain();
  const full = listOf();
  full.messageList.render(conversation);
  full.drain();
  assert.equal(shown.list.children.length, 300);
  assert.equal(shown.list.querySelectorAll('button.citation').length, 75, 'every answer citing the contract has its button');
  assert.equal(shown.list.innerHTML, full.list.innerHTML);
});
