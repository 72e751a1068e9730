// The request lifecycle, the busy tests, the abort test, titles and previews, and the frame
// renderer of the live answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createAppState, isRequestActive, requestPhaseActive } from '../../frontend/src/state.js';
import { createRequestLifecycle, isAbortError } from '../../frontend/src/chat/request.js';
import { conversationTitle, touchConversation } from '../../frontend/src/chat/titles.js';
import { createFrameRenderer } from '../../frontend/src/chat/frames.js';
import { manualFrames } from './chat_fakes.mjs';

function lifecycle() {
  const state = createAppState();
  const changes = [];
  const life = createRequestLifecycle({ state, now: () => 1234, random: () => 0.5, changed: () => changes.push(state.request.phase) });
  return { state, changes, life };
}

test('beginRequest gives a handle, refuses while busy, and the id ties every later change', () => {
  const { state, changes, life } = lifecycle();
  const handle = life.beginRequest('chat-1');
  assert.equal(handle.requestId, 'req-1234-i');
  assert.equal(handle.conversationId, 'chat-1');
  assert.equal(handle.startedAt, 1234);
  assert.equal(handle.signal, handle.controller.signal);
  assert.deepEqual(
    { ...state.request, controller: null },
    { phase: 'retrieving', requestId: 'req-1234-i', conversationId: 'chat-1', controller: null, startedAt: 1234, firstTokenAt: null },
  );
  assert.equal(life.beginRequest('chat-2'), null, 'one request at a time');

  assert.equal(life.setRequestPhase('generating', 'req-old'), false);
  assert.equal(state.request.phase, 'retrieving');
  assert.equal(life.endRequest('req-old'), false);
  assert.equal(state.request.requestId, 'req-1234-i');
  life.markFirstToken('req-old');
  assert.equal(state.request.firstTokenAt, null);

  assert.equal(life.setRequestPhase('generating', handle.requestId), true);
  life.markFirstToken(handle.requestId);
  assert.equal(state.request.firstTokenAt, 1234);
  assert.equal(life.endRequest(handle.requestId), true);
  assert.deepEqual(state.request, { phase: 'idle', requestId: null, conversationId: null, controller: null, startedAt: null, firstTokenAt: null });
  assert.deepEqual(changes, ['retrieving', 'generating', 'idle']);
});

test('stopRequest aborts with the platform abort error, once, and never during an activation', () => {
  const { state, changes, life } = lifecycle();
  assert.equal(life.stopRequest(), false, 'nothing to stop when idle');
  const handle = life.beginRequest('chat-1');
  state.runtimeActivationInProgress = true;
  assert.equal(life.stopRequest(), false);
  assert.equal(handle.signal.aborted, false);
  state.runtimeActivationInProgress = false;
  assert.equal(life.stopRequest(), true);
  assert.equal(handle.signal.aborted, true);
  assert.equal(handle.signal.reason.name, 'AbortError');
  assert.equal(state.request.phase, 'stopping');
  assert.equal(life.stopRequest(), false, 'already stopping');
  assert.deepEqual(changes, ['retrieving', 'stopping']);
});

test('busy tests: the activation flag counts for isRequestActive only', () => {
  const rows = [
    // phase, activation, isRequestActive, requestPhaseActive
    ['idle', false, false, false],
    ['idle', true, true, false],
    ['retrieving', false, true, true],
    ['generating', false, true, true],
    ['stopping', false, true, true],
    ['error', false, true, true],
  ];
  for (const [phase, activation, active, phaseActive] of rows) {
    const state = createAppState();
    state.request.phase = phase;
    state.runtimeActivationInProgress = activation;
    assert.deepEqual([isRequestActive(state), requestPhaseActive(state)], [active, phaseActive], `${phase} ${activation}`);
  }
});

test('isAbortError: an aborted signal, the name or the code', () => {
  const aborted = new AbortController();
  aborted.abort();
  const live = new AbortController().signal;
  const rows = [
    [new Error('x'), aborted.signal, true],
    [new DOMException('fermato', 'AbortError'), live, true],
    [Object.assign(new Error('x'), { code: 'ABORT_ERR' }), live, true],
    [Object.assign(new Error('Runtime locale non raggiungibile'), { code: 'RUNTIME_OFFLINE' }), live, false],
    ['AbortError', live, false],
    [null, undefined, false],
  ];
  for (const [error, signal, expected] of rows) assert.equal(isAbortError(error, signal), expected, String(error));
});

test('conversationTitle: tokens dropped, white space collapsed, 42 characters at most', () => {
  const rows = [
    ['/strict @Archivio_Locale #json', 'Nuova ricerca'],
    ['   ', 'Nuova ricerca'],
    ['/confronta  le   penali\n@Fonte  dei contratti', 'le penali dei contratti'],
    ['email a@b.it e 50/60', 'email a@b.it e 50/60'],
    ['#1 priorità', 'priorità'],
    ['a'.repeat(42), 'a'.repeat(42)],
    ['Confronta le condizioni di recesso nei due contratti di fornitura', 'Confronta le condizioni di recesso nei due…'],
    // The cut falls on a blank: the title is trimmed before the ellipsis.
    [`${'b'.repeat(41)} coda`, `${'b'.repeat(41)}…`],
    // Characters, not code units: an emoji is never cut in half.
    ['😀'.repeat(43), `${'😀'.repeat(42)}…`],
  ];
  for (const [text, title] of rows) assert.equal(conversationTitle(text), title, text);
});

test('touchConversation: the time always, the preview only from a text that is not blank', () => {
  const conversation = { updatedAt: 1, preview: 'prima' };
  touchConversation(conversation, '  \n ', () => 5);
  assert.deepEqual(conversation, { updatedAt: 5, preview: 'prima' });
  touchConversation(conversation, `  riga uno\n\n  riga\tdue ${'x'.repeat(120)}`, () => 6);
  assert.equal(conversation.updatedAt, 6);
  assert.equal(conversation.preview, `riga uno riga due ${'x'.repeat(82)}`);
  assert.equal(conversation.preview.length, 100);
});

test('frame renderer: one render per frame with the newest value, flush renders what is pending', () => {
  const frames = manualFrames();
  const rendered = [];
  const live = createFrameRenderer({ ...frames, render: (v) => rendered.push(v) });
  live.flush();
  assert.deepEqual(rendered, [], 'nothing pending, nothing rendered');
  live.push('a');
  live.push('ab');
  assert.equal(frames.size, 1);
  frames.run();
  live.push('abc');
  live.flush();
  assert.equal(frames.size, 0, 'the flush cancelled the frame');
  live.push('abcd');
  frames.run();
  frames.run();
  assert.deepEqual(rendered, ['ab', 'abc', 'abcd']);
});

test('frame renderer: after a render of d ms the frames of the next 4 d ms wait, the flush does not', () => {
  const frames = manualFrames();
  const rendered = [];
  const live = createFrameRenderer({
    ...frames,
    render: (v) => {
      rendered.push([v, frames.time]);
      frames.time += 10; // each render costs 10 ms
    },
  });
  live.push('a');
  frames.run(); // renders at 0, rests until 10 + 40 = 50
  live.push('ab');
  for (const t of [16, 33, 49]) {
    frames.time = t;
    frames.run();
  }
  assert.deepEqual(rendered, [['a', 0]]);
  assert.equal(frames.size, 1, 'still waiting for a later frame');
  frames.time = 50;
  frames.run();
  live.push('abc');
  frames.time = 61;
  live.flush();
  assert.deepEqual(rendered, [['a', 0], ['ab', 50], ['abc', 61]]);
  assert.equal(frames.size, 0);
});
