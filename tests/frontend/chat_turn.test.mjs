// One chat turn end to end over test doubles: what is saved, what is shown, what is reported, for
// a fixed answer, a streamed answer, stops and failures.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { NOW, ROUTER_TRACE, conversationWith, gate, turnFixture } from './chat_fakes.mjs';
import { ROLE_EVENT, contentEvent, jsonResponse, settle, settleUntil as until } from './runtime_support.mjs';
import { runtimeStatusLabel } from '../../frontend/src/chat/indicators.js';

const USAGE_EVENT =
  'data: {"choices":[],"usage":{"completion_tokens":47,"prompt_tokens":34,"total_tokens":81},' +
  '"timings":{"predicted_n":47,"predicted_per_second":2516.5}}\n\n';

function answerOf(saved) {
  const messages = saved[0].messages;
  return messages.at(-1);
}

test('a fixed answer is stored "complete" without the runtime, from "retrieving" straight to "idle"', async () => {
  const fixed = 'Informazione non disponibile nelle fonti documentali selezionate.';
  const trace = [{ label: '[POLICY]', value: 'STRICT' }, { label: '[ROUTING]', value: 'Risposta deterministica · runtime non invocato' }];
  const f = turnFixture({
    conversations: [conversationWith()],
    composer: '  /strict Quanto vale la penale?  ',
    route: { decision: 'deterministic', deterministicResponse: fixed, trace, citation: null, citations: [] },
    runtimeStatus: 'offline',
  });
  await f.turn.sendMessage();

  assert.deepEqual(f.server.calls, [], 'no request reached the runtime, not even a probe');
  assert.deepEqual(f.phases, ['retrieving', 'idle']);
  assert.equal(f.saved.length, 2, 'the question before retrieval, the answer at the end');
  assert.deepEqual(f.saved[0][0].messages, [
    { role: 'user', text: '/strict Quanto vale la penale?', runtimeText: 'Quanto vale la penale?', timestamp: NOW },
  ]);
  const [conversation] = f.lastSaved();
  assert.equal(conversation.title, 'Quanto vale la penale?');
  assert.equal(conversation.preview, fixed);
  assert.deepEqual(conversation.messages[1], {
    role: 'assistant',
    text: fixed,
    trace,
    citation: null,
    citations: [],
    contextMeta: { policy: 'strict', historyCount: 0, sourceIds: [] },
    timestamp: NOW,
    status: 'complete',
  });
  assert.deepEqual(f.toasts, []);
  assert.deepEqual(f.diagnostics.errors, []);
  assert.deepEqual(f.diagnostics.generations, [
    { startedAt: NOW, firstTokenAt: null, completedAt: NOW, generatedTokens: null, tokensPerSecond: null },
  ]);
  assert.deepEqual(
    f.events.filter((e) => e[0] !== 'prepare'),
    [
      ['clearEmptyState'],
      ['renderMessage', 'user', null, false],
      ['clearComposer'],
      ['closeAutocomplete'],
      ['renderHistoryList'],
      ['renderConversation'],
      ['focusComposer'],
    ],
  );
  assert.equal(f.state.request.requestId, null);
});

test('a streamed answer: phases, the live message, the metrics and the saved answer', async () => {
  const f = turnFixture({ conversations: [conversationWith()], runtimeStatus: 'ready' });
  const sending = f.turn.sendMessage();
  await until(() => f.bodies.length === 1, 'the chat request');
  const [body] = f.bodies;
  assert.deepEqual(f.phases, ['retrieving', 'generating']);
  body.push(ROLE_EVENT + contentEvent('La penale '));
  body.push(contentEvent('è del '));
  await until(() => f.state.request.firstTokenAt !== null, 'the first fragment');
  f.tick(250);
  body.push(contentEvent('**10%**.'));
  body.push(USAGE_EVENT);
  body.push('data: [DONE]\n\n');
  await sending;

  assert.deepEqual(f.phases, ['retrieving', 'generating', 'idle']);
  const answer = f.lastSaved()[0].messages[1];
  assert.equal(answer.text, 'La penale è del **10%**.');
  assert.equal(answer.status, 'complete');
  assert.deepEqual(answer.trace, ROUTER_TRACE);
  assert.equal(answer.timestamp, NOW + 250);
  assert.equal(f.lastSaved()[0].preview, 'La penale è del **10%**.');
  assert.deepEqual(f.diagnostics.generations, [
    { startedAt: NOW, firstTokenAt: NOW, completedAt: NOW + 250, generatedTokens: 47, tokensPerSecond: 2516.5 },
  ]);
  // The live message is rendered empty with its trace fading in; the last fragment is rendered
  // when the stream ends even though no frame ran.
  assert.ok(f.events.some((e) => e[0] === 'renderMessage' && e[1] === 'assistant' && e[2] === 'streaming' && e[3] === true));
  assert.deepEqual(f.containers[1].shown, ['La penale è del **10%**.']);
  assert.equal(f.state.runtime.status, 'ready');
  assert.ok(f.events.some((e) => e[0] === 'refreshIndicators'));
  assert.ok(body.cancelled, 'the body reader was released');
});

test('the live message renders once per frame, always the newest text, and the last fragment at the end', async () => {
  const f = turnFixture({ conversations: [conversationWith()] });
  const sending = f.turn.sendMessage();
  await until(() => f.bodies.length === 1, 'the chat request');
  const [body] = f.bodies;
  body.push(contentEvent('a'));
  body.push(contentEvent('b'));
  body.push(contentEvent('c'));
  await until(() => f.frames.size === 1, 'a frame asked for');
  await settle();
  assert.equal(f.frames.size, 1, 'one frame for every fragment before it');
  f.frames.run();
  body.push(contentEvent('d'));
  body.push(contentEvent('e'));
  await settle();
  f.frames.run();
  body.push(contentEvent('f'));
  body.push('data: [DONE]\n\n');
  await sending;
  assert.deepEqual(f.containers[1].shown, ['abc', 'abcde', 'abcdef']);
  assert.equal(f.frames.size, 0, 'no frame left behind');
});

test('a stop during retrieval saves an empty "cancelled" answer and reports nothing', async () => {
  const wait = gate();
  const f = turnFixture({
    conversations: [conversationWith()],
    evidence: async (context, options) => {
      await wait.promise;
      options.signal.throwIfAborted();
      return [];
    },
  });
  const sending = f.turn.sendMessage();
  await until(() => f.searches.length === 1, 'the search');
  assert.equal(f.lifecycle.stopRequest(), true);
  assert.equal(f.lifecycle.stopRequest(), false, 'a second stop while stopping does nothing');
  wait.open();
  await sending;

  assert.deepEqual(f.phases, ['retrieving', 'stopping', 'idle']);
  const [conversation] = f.lastSaved();
  assert.deepEqual(conversation.messages[1], {
    role: 'assistant',
    text: '',
    trace: [],
    citation: null,
    citations: [],
    contextMeta: { policy: 'standard', historyCount: 0, sourceIds: [] },
    timestamp: NOW,
    status: 'cancelled',
  });
  assert.equal(conversation.preview, 'Generazione interrotta');
  assert.deepEqual(f.toasts, []);
  assert.deepEqual(f.diagnostics.errors, []);
  assert.deepEqual(f.logLines, []);
  assert.equal(f.diagnostics.generations.length, 1);
  assert.deepEqual(f.server.calls, []);
});

test('a stop after some fragments keeps them "cancelled", cancels the body and reports nothing', async () => {
  const f = turnFixture({ conversations: [conversationWith()] });
  const sending = f.turn.sendMessage();
  await until(() => f.bodies.length === 1, 'the chat request');
  const [body] = f.bodies;
  body.push(contentEvent('Uno '));
  body.push(contentEvent('due '));
  await until(() => f.state.request.firstTokenAt !== null, 'the first fragment');
  await settle();
  f.lifecycle.stopRequest();
  await sending;

  const [conversation] = f.lastSaved();
  const answer = conversation.messages[1];
  assert.equal(answer.text, 'Uno due ');
  assert.equal(answer.status, 'cancelled');
  assert.deepEqual(answer.trace, ROUTER_TRACE);
  assert.equal(conversation.preview, 'Uno due');
  // The shell's HTTP module closes the connection when the request's signal fires.
  const chat = f.server.calls.find((c) => c.path === '/v1/chat/completions');
  assert.equal(chat.signal.aborted, true, 'the chat request was aborted');
  assert.deepEqual(f.phases, ['retrieving', 'generating', 'stopping', 'idle']);
  assert.deepEqual(f.toasts, []);
  assert.deepEqual(f.diagnostics.errors, []);
  assert.deepEqual(f.logLines, []);
  assert.equal(f.state.runtime.status, 'ready', 'a stop leaves the runtime status alone');
  assert.equal(f.diagnostics.generations[0].firstTokenAt, NOW);
  assert.deepEqual(f.containers[1].shown, ['Uno due '], 'the text so far is rendered when the stream ends');
});

test('with the server down the answer ends "error": toast, "OFFLINE", the offline model entry', async () => {
  const f = turnFixture({ conversations: [conversationWith()], offline: true, runtimeStatus: 'offline' });
  await f.turn.sendMessage();

  assert.deepEqual(f.events.filter((e) => e[0] === 'probe' || e[0] === 'probe-recorded'), [['probe', false]]);
  assert.deepEqual(f.diagnostics.errors.map((e) => [e.code, e.message]), [['RUNTIME_OFFLINE', 'Runtime locale non raggiungibile']]);
  assert.deepEqual(f.toasts, ['Richiesta non completata. Puoi riprovare.']);
  assert.equal(f.logLines.length, 1);
  assert.equal(f.logLines[0][0], 'Errore nel ciclo richiesta:');
  assert.equal(f.state.runtime.status, 'offline');
  assert.equal(f.state.activeModel.name, 'Runtime non disponibile');
  assert.equal(runtimeStatusLabel(f.state), 'OFFLINE');
  assert.deepEqual(f.phases, ['retrieving', 'error', 'idle']);
  const [conversation] = f.lastSaved();
  const answer = conversation.messages[1];
  assert.equal(answer.status, 'error');
  assert.equal(answer.text, '');
  assert.deepEqual(answer.trace, ROUTER_TRACE, 'a failure after the router keeps its trace');
  assert.equal(conversation.preview, 'Errore durante la generazione');
});

test('a runtime still loading fails with RUNTIME_LOADING after one probe', async () => {
  const f = turnFixture({
    conversations: [conversationWith()],
    runtimeStatus: 'unknown',
    health: () => jsonResponse({ error: { code: 503, message: 'Loading model' } }, 503),
  });
  await f.turn.sendMessage();

  assert.deepEqual(f.server.calls.map((c) => c.path), ['/health'], 'one probe, no chat request');
  assert.deepEqual(f.diagnostics.errors.map((e) => [e.code, e.message]), [['RUNTIME_LOADING', 'Il modello è ancora in caricamento']]);
  assert.equal(f.state.runtime.status, 'loading');
  assert.equal(f.state.activeModel.name, 'Modello in caricamento');
  assert.equal(f.lastSaved()[0].messages[1].status, 'error');
});

test('a failed save of the question ends the turn before retrieval with an "[ERROR]" trace', async () => {
  const f = turnFixture({ conversations: [conversationWith()], saves: [false] });
  await f.turn.sendMessage();

  assert.deepEqual(f.searches, [], 'no retrieval after the failed save');
  assert.deepEqual(f.server.calls, []);
  assert.deepEqual(f.toasts, ['Richiesta non completata. Puoi riprovare.']);
  assert.deepEqual(f.diagnostics.errors.map((e) => e.message), ['Salvataggio locale non riuscito']);
  assert.deepEqual(f.phases, ['retrieving', 'error', 'idle']);
  // The final save holds the question and the failed answer.
  assert.equal(f.saved.length, 1);
  assert.deepEqual(f.saved[0][0].messages[1], {
    role: 'assistant',
    text: '',
    trace: [{ label: '[ERROR]', value: 'Salvataggio locale non riuscito' }],
    citation: null,
    citations: [],
    contextMeta: { policy: 'standard', historyCount: 0, sourceIds: [] },
    timestamp: NOW,
    status: 'error',
  });
  assert.ok(!f.events.some((e) => e[0] === 'renderMessage'), 'the unsaved question is not shown on its own');
});

test('a stream error keeps the text so far and the router trace, and reaches the diagnostics', async () => {
  const f = turnFixture({ conversations: [conversationWith()] });
  const sending = f.turn.sendMessage();
  await until(() => f.bodies.length === 1, 'the chat request');
  f.bodies[0].push(contentEvent('Parziale'));
  f.bodies[0].push('data: {"error":{"code":500,"message":"context size exceeded"}}\n\n');
  await sending;

  const answer = f.lastSaved()[0].messages[1];
  assert.equal(answer.text, 'Parziale');
  assert.equal(answer.status, 'error');
  assert.deepEqual(answer.trace, ROUTER_TRACE);
  assert.deepEqual(f.diagnostics.errors.map((e) => [e.code, e.message]), [['RUNTIME_STREAM_ERROR', 'context size exceeded']]);
  assert.deepEqual(f.toasts, ['Richiesta non completata. Puoi riprovare.']);
  assert.equal(f.state.runtime.status, 'ready', 'a stream error is not an offline runtime');
});

test('a request replaced while it streams fails as stale and changes nothing of the new one', async () => {
  const f = turnFixture({ conversations: [conversationWith()] });
  const sending = f.turn.sendMessage();
  await until(() => f.bodies.length === 1, 'the chat request');
  const stranger = { phase: 'generating', requestId: 'req-other', conversationId: 'chat-9', controller: null, startedAt: 5, firstTokenAt: null };
  f.state.request = stranger;
  f.bodies[0].push(contentEvent('tardi'));
  await sending;

  const answer = f.lastSaved()[0].messages[1];
  assert.equal(answer.status, 'error');
  assert.equal(answer.text, '');
  assert.deepEqual(f.diagnostics.errors.map((e) => e.message), ['Request lifecycle non più valido']);
  assert.equal(f.state.request, stranger, 'the other request is left as it was');
  assert.equal(f.diagnostics.generations[0].firstTokenAt, null, 'no first-token time of a request no longer current');
  assert.ok(f.bodies[0].cancelled);
});

test('the first message titles the conversation, later ones do not; none active creates one', async () => {
  const f = turnFixture({
    conversations: [],
    composer: '/confronta @Archivio_Locale #tabella',
    route: { decision: 'deterministic', deterministicResponse: 'x', trace: [], citation: null, citations: [] },
  });
  await f.turn.sendMessage();
  assert.deepEqual(f.events[0], ['newConversation']);
  assert.equal(f.state.conversations[0].title, 'Nuova ricerca');
  f.setComposer('Una seconda domanda');
  await f.turn.sendMessage();
  assert.equal(f.state.conversations[0].title, 'Nuova ricerca');
  assert.equal(f.state.conversations[0].messages.length, 4);
});

test('nothing happens for a blank composer, while busy, or when no conversation can be made', async () => {
  const blank = turnFixture({ conversations: [conversationWith()], composer: ' \n\t ' });
  await blank.turn.sendMessage();
  assert.deepEqual([blank.phases, blank.saved], [[], []]);

  const busy = turnFixture({ conversations: [conversationWith()] });
  busy.state.runtimeActivationInProgress = true;
  await busy.turn.sendMessage();
  assert.deepEqual([busy.phases, busy.saved], [[], []]);

  const refused = turnFixture({ conversations: [], refuseNew: true });
  await refused.turn.sendMessage();
  assert.deepEqual([refused.phases, refused.saved, refused.events], [[], [], [['newConversation']]]);
});
