// A chat turn wired to test doubles: the real request lifecycle, Context Builder and runtime client
// (over the fake `runtimeFetch` of runtime_support.mjs), and recording fakes of the stores, the
// retrieval adapter, the router, the diagnostics and the views. Animation frames run only when the
// test runs them.
import { createAppState } from '../../frontend/src/state.js';
import { buildRequestContext } from '../../frontend/src/context/builder.js';
import { createRuntime } from '../../frontend/src/runtime/index.js';
import { createRequestLifecycle } from '../../frontend/src/chat/request.js';
import { createChatTurn } from '../../frontend/src/chat/turn.js';
import { FakeClock, MODEL_ID, fakeFetch, jsonResponse, liveBody, modelList, sseResponse } from './runtime_support.mjs';

export const NOW = 1_700_000_000_000;

// Frames queued by requestFrame; `run()` runs those queued so far. `now` is the frames' clock
// (it stands still unless the test moves `time`).
export function manualFrames() {
  let next = 1;
  const queue = new Map();
  const frames = {
    time: 0,
    now: () => frames.time,
    requestFrame: (fn) => {
      const id = next++;
      queue.set(id, fn);
      return id;
    },
    cancelFrame: (id) => queue.delete(id),
    run() {
      const due = [...queue.values()];
      queue.clear();
      for (const fn of due) fn();
    },
    get size() {
      return queue.size;
    },
  };
  return frames;
}

// A gate a fake waits on: `open()` lets it through.
export function gate() {
  let open;
  const promise = new Promise((resolve) => (open = resolve));
  return { promise, open };
}

export const ROUTER_TRACE = [{ label: '[ROUTING]', value: 'llama-server' }];

// Options: conversations (seeded), activeId, composer (text), saves (results of successive saves,
// true once they run out), route (the router's answer), search (evidence or a function of
// (context, options)), chat (route of /v1/chat/completions; default: a live body the test feeds),
// health (route of /health), runtimeStatus (the state's runtime status before the turn), search string of the page address.
export function turnFixture(options = {}) {
  const state = createAppState();
  state.conversations = options.conversations ?? [];
  state.activeId = options.activeId ?? (state.conversations[0]?.id ?? null);
  state.runtime.status = options.runtimeStatus ?? 'ready';
  state.runtime.mode = 'llama';

  const events = [];
  const phases = [];
  const toasts = [];
  const logLines = [];
  const log = { error: (...args) => logLines.push(args), warn: (...args) => logLines.push(args) };
  let clock = NOW;
  const now = () => clock;
  const frames = manualFrames();

  const lifecycle = createRequestLifecycle({
    state,
    now,
    random: () => 0.5,
    changed: () => phases.push(state.request.phase),
  });

  const saveResults = [...(options.saves ?? [])];
  const saved = [];
  const conversationStore = {
    async save(list) {
      const ok = saveResults.length > 0 ? saveResults.shift() : true;
      if (ok) saved.push(JSON.parse(JSON.stringify(list)));
      return ok;
    },
  };

  const bodies = [];
  const chatRoute =
    options.chat ??
    (({ signal }) => {
      const body = liveBody(signal);
      bodies.push(body);
      return sseResponse(body);
    });
  // Offline: every connection is refused.
  const server = fakeFetch(
    options.offline
      ? {}
      : {
          '/health': options.health ?? (() => jsonResponse({ status: 'ok' })),
          '/v1/models': () => jsonResponse(modelList()),
          '/v1/chat/completions': chatRoute,
        },
  );
  const diagnostics = { errors: [], generations: [] };
  const runtime = createRuntime({
    state,
    runtimeFetch: server.runtimeFetch,
    timers: new FakeClock(),
    getSearch: () => options.search ?? '',
    hooks: { console: log, recordRuntimeError: (e) => events.push(['probe-recorded', e.code]) },
  });

  const searches = [];
  const route = options.route ?? { decision: 'generate', deterministicResponse: null, trace: ROUTER_TRACE, citation: null, citations: [] };
  const retrieval = {
    async search(context, opts) {
      searches.push({ context, opts });
      if (typeof options.evidence === 'function') return options.evidence(context, opts);
      return options.evidence ?? [];
    },
  };
  const router = {
    async prepare(context, evidence, opts) {
      events.push(['prepare', evidence.length]);
      opts.signal.throwIfAborted();
      return typeof route === 'function' ? route(context, evidence, opts) : route;
    },
  };

  let composer = options.composer ?? 'Quanto ammonta la penale?';
  const containers = [];
  const view = {
    readComposer: () => composer,
    newConversation: () => {
      events.push(['newConversation']);
      if (options.refuseNew) return undefined;
      const conversation = { id: 'chat-new', title: 'Nuova conversazione', preview: '', updatedAt: now(), messages: [] };
      state.conversations.unshift(conversation);
      state.activeId = conversation.id;
      return conversation;
    },
    clearEmptyState: () => events.push(['clearEmptyState']),
    renderMessage: (message, animate) => {
      events.push(['renderMessage', message.role, message.status ?? null, animate]);
      const container = { shown: [] };
      containers.push(container);
      return container;
    },
    showAnswer: (container, text) => {
      container.shown.push(text);
      events.push(['showAnswer', text]);
    },
    whenAnswersRender: async () => {},
    clearComposer: () => {
      composer = '';
      events.push(['clearComposer']);
    },
    closeAutocomplete: () => events.push(['closeAutocomplete']),
    scrollToEnd: () => {},
    focusComposer: () => events.push(['focusComposer']),
    refreshIndicators: () => events.push(['refreshIndicators']),
  };

  // The conversation view re-renders on the announced conversations.
  state.subscribe(['conversations'], () => events.push(['renderHistoryList'], ['renderConversation']));

  const turn = createChatTurn({
    state,
    lifecycle,
    conversationStore,
    buildContext: (conversation, text) => buildRequestContext(state, conversation, text),
    retrieval,
    router,
    runtime: {
      getMode: runtime.adapter.getMode,
      stream: runtime.adapter.stream,
      probeRuntime: (opts) => {
        events.push(['probe', opts.recordDiagnostics]);
        return runtime.probeRuntime(opts);
      },
      markRuntimeFailure: runtime.markRuntimeFailure,
    },
    diagnostics: {
      recordRuntimeError: (error) => diagnostics.errors.push(error),
      recordGeneration: (metrics) => diagnostics.generations.push(metrics),
    },
    view,
    frames,
    toast: (text) => toasts.push(text),
    now,
    log,
  });

  return {
    state,
    lifecycle,
    turn,
    events,
    phases,
    toasts,
    logLines,
    frames,
    saved,
    searches,
    bodies,
    server,
    diagnostics,
    containers,
    runtime,
    setComposer: (text) => (composer = text),
    tick: (ms) => (clock += ms),
    lastSaved: () => saved.at(-1),
  };
}

export function conversationWith(messages = [], id = 'chat-1') {
  return { id, title: 'Nuova conversazione', preview: '', updatedAt: 1, messages };
}

export { MODEL_ID };
