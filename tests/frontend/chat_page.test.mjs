// The chat feature in the page (jsdom): the send button runs a turn through the page's own
// runtime client, rows and indicators follow it, and a link in an answer cannot navigate.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { boot } from '../../frontend/src/boot.js';
import { createRuntimeFeature } from '../../frontend/src/runtime/feature.js';
import { createRetrievalFeature } from '../../frontend/src/retrieval/feature.js';
import { createChatView } from '../../frontend/src/chat/view.js';
import { createComposerView } from '../../frontend/src/composer/view.js';
import { createConversationView } from '../../frontend/src/conversation/view.js';
import { createPageRenderer } from '../../frontend/src/ui/renderer.js';
import { storedConversations } from './persistence_fakes.mjs';
import { FakeClock, contentEvent, fakeFetch, jsonResponse, liveBody, modelList, settle, settleUntil as until, sseResponse } from './runtime_support.mjs';
import { fakeFeature, pageContext, pageFeatures } from './page_dom.mjs';

async function chatPage() {
  const page = pageContext();
  const bodies = [];
  const server = fakeFetch({
    '/health': () => jsonResponse({ status: 'ok' }),
    '/v1/models': () => jsonResponse(modelList()),
    '/v1/chat/completions': ({ signal }) => {
      const body = liveBody(signal);
      bodies.push(body);
      return sseResponse(body);
    },
  });
  const { ctx } = page;
  const diagnostics = fakeFeature();
  const runtime = createRuntimeFeature(ctx, { diagnostics, runtimeFetch: server.runtimeFetch, timers: new FakeClock(), getSearch: () => '' });
  const documentStore = createRetrievalFeature(ctx, { runtime });
  const composer = createComposerView(ctx, { onSubmit: () => chat.sendMessage() });
  const conversation = createConversationView(ctx, { documentStore, composer, renderMarkdown: createPageRenderer(ctx.window) });
  const chat = createChatView(ctx, { runtime, documentStore, diagnostics, composer, conversation });
  await boot(ctx, pageFeatures(ctx, { runtime, conversation, chat, composer, diagnostics }));
  return { ...page, bodies, server };
}

const send = (win) => win.document.getElementById('send');
const look = (win) => {
  const button = send(win);
  return [button.textContent, button.getAttribute('aria-label'), win.document.getElementById('runtimeStatus').textContent];
};

test('the send button streams an answer into the conversation and saves both messages', async () => {
  const { win, indexedDB, bodies } = await chatPage();
  const doc = win.document;
  assert.deepEqual(look(win), ['↑', 'Invia messaggio', 'PRONTO']);
  doc.getElementById('composer').value = 'Quanto vale la penale?';
  send(win).click();
  await until(() => bodies.length === 1, 'the chat request');
  assert.deepEqual(look(win), ['■', 'Interrompi generazione', 'GENERAZIONE']);
  assert.equal(doc.getElementById('composer').disabled, true);
  assert.equal(doc.getElementById('composer').value, '', 'the composer was emptied');
  assert.equal(doc.getElementById('emptyState'), null, 'the empty state gave way to the messages');

  bodies[0].push(contentEvent('La penale è del '));
  bodies[0].push(contentEvent('**10%**. [apri](?runtime=mock)'));
  bodies[0].push('data: [DONE]\n\n');
  await until(() => send(win).textContent === '↑', 'the end of the turn');

  const rows = [...doc.querySelectorAll('#conversation .message')];
  assert.deepEqual(
    rows.map((row) => [row.querySelector('.avatar').textContent, row.querySelector('.bubble').className]),
    [['TU', 'bubble user'], ['Velt', 'bubble']],
  );
  assert.equal(rows[0].querySelector('.text-content').textContent, 'Quanto vale la penale?');
  assert.equal(rows[1].querySelector('.text-content').innerHTML, '<p>La penale è del <strong>10%</strong>. <a href="?runtime=mock">apri</a></p>\n');
  assert.deepEqual(look(win), ['↑', 'Invia messaggio', 'PRONTO']);
  assert.equal(doc.activeElement, doc.getElementById('composer'));

  const link = rows[1].querySelector('a');
  for (const type of ['click', 'auxclick', 'dragstart']) {
    const allowed = link.dispatchEvent(new win.MouseEvent(type, { bubbles: true, cancelable: true }));
    assert.equal(allowed, false, `a ${type} on the link in the answer is cancelled`);
  }

  const [conversation] = await storedConversations(indexedDB);
  assert.deepEqual(
    conversation.messages.map((m) => [m.role, m.text, m.status]),
    [
      ['user', 'Quanto vale la penale?', undefined],
      ['assistant', 'La penale è del **10%**. [apri](?runtime=mock)', 'complete'],
    ],
  );
});

test('the send button stops a running request; the answer so far stays with its note', async () => {
  const { ctx, win, indexedDB, bodies, server } = await chatPage();
  const doc = win.document;
  doc.getElementById('composer').value = 'Una risposta lunga';
  send(win).click();
  await until(() => bodies.length === 1, 'the chat request');
  bodies[0].push(contentEvent('Prima parte'));
  await until(() => ctx.state.request.firstTokenAt !== null, 'the first fragment');
  send(win).click();
  await until(() => send(win).textContent === '↑', 'the end of the turn');

  const chat = server.calls.find((c) => c.path === '/v1/chat/completions');
  assert.equal(chat.signal.aborted, true);
  const notes = [...doc.querySelectorAll('#conversation .request-note')].map((n) => [n.className, n.textContent]);
  assert.deepEqual(notes, [['trace request-note', 'Generazione interrotta dall’utente.']]);
  const answer = (await storedConversations(indexedDB))[0].messages[1];
  assert.deepEqual([answer.text, answer.status], ['Prima parte', 'cancelled']);
  assert.equal(doc.getElementById('toast').textContent, '');
});
