// How the page's features plug in: the state's change announcements, the features' binding, the
// runtime probe, and a boot that survives a piece that throws.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bindFeatures, boot } from '../../frontend/src/boot.js';
import { createAppState } from '../../frontend/src/state.js';
import { createRuntimeFeature } from '../../frontend/src/runtime/feature.js';
import { createDirectivesView } from '../../frontend/src/context/view.js';
import { createModelsView } from '../../frontend/src/models/view.js';
import { createComposerView } from '../../frontend/src/composer/view.js';
import { createConversationView } from '../../frontend/src/conversation/view.js';
import { createKnowledgeView } from '../../frontend/src/knowledge/view.js';
import { createRetrievalFeature } from '../../frontend/src/retrieval/feature.js';
import { STORAGE_KEYS } from '../../frontend/src/persistence/stores.js';
import { MemoryStorage, recordingLog } from './persistence_fakes.mjs';
import { FakeClock, fakeFetch, jsonResponse, modelList } from './runtime_support.mjs';
import { pageContext, pageFeatures, recordingFeatures, tick } from './page_dom.mjs';

const click = (element) => element.dispatchEvent(new element.ownerDocument.defaultView.MouseEvent('click', { bubbles: true }));

test('state announcements reach the subscribers of the announced members only', () => {
  const log = recordingLog();
  const state = createAppState({ log });
  const heard = [];
  const stopModels = state.subscribe(['activeModel', 'runtime'], (change) => heard.push(['models', change.keys]));
  state.subscribe(['conversations', 'activeId'], (change) => heard.push(['history', change.keys]));
  state.subscribe(['runtime'], () => {
    throw new Error('broken view');
  });
  state.subscribe(['runtime'], (change) => heard.push(['after the broken view', change.keys]));

  state.runtime.status = 'ready';
  state.announce('runtime');
  state.update({ conversations: [{ id: 'chat-1' }], activeId: 'chat-1' });
  state.strictMode = true;
  assert.deepEqual(heard, [
    ['models', ['runtime']],
    ['after the broken view', ['runtime']],
    ['history', ['conversations', 'activeId']],
  ], 'one call per announcement, a plain assignment announces nothing');
  assert.equal(state.activeId, 'chat-1');
  assert.equal(log.lines.length, 1);
  assert.equal(log.lines[0][0], 'Errore aggiornamento vista:');
  assert.equal(log.lines[0][1].message, 'broken view');

  stopModels();
  state.announce('activeModel');
  assert.equal(heard.length, 3, 'an ended subscription hears nothing');

  assert.throws(() => state.announce('activeModl'), { message: 'Stato sconosciuto: activeModl' });
  assert.throws(() => state.update({ strict: true }), { message: 'Stato sconosciuto: strict' });
  assert.equal(state.strict, undefined, 'a refused update assigns nothing');
  assert.throws(() => state.subscribe(['runtme'], () => {}), { message: 'Stato sconosciuto: runtme' });
  assert.throws(() => state.subscribe(['runtime'], null), { name: 'TypeError', message: 'Osservatore dello stato non valido' });
});

test('the runtime activation flag: a boolean outside the listed members, announced by update', () => {
  const state = createAppState();
  const heard = [];
  state.subscribe(['runtimeActivationInProgress'], (change) => heard.push(change.keys));
  assert.equal(state.runtimeActivationInProgress, false);
  assert.ok(!Object.keys(state).includes('runtimeActivationInProgress'));
  state.update({ runtimeActivationInProgress: true });
  assert.equal(state.runtimeActivationInProgress, true);
  state.runtimeActivationInProgress = 'yes';
  assert.equal(state.runtimeActivationInProgress, false, 'only true sets it');
  assert.deepEqual(heard, [['runtimeActivationInProgress']]);
  assert.equal(createAppState().runtimeActivationInProgress, false, 'each state has its own flag');
});

test('features bound in their order; one whose binding throws is logged, the others are bound', () => {
  const { ctx, log } = pageContext();
  const order = [];
  const features = [
    ['first', { bind: () => order.push('first') }],
    ['broken', { bind: () => { order.push('broken'); throw new Error('bind failed'); } }],
    ['without handlers', { render: () => order.push('render') }],
    ['last', { bind: () => order.push('last') }],
  ];
  bindFeatures(ctx, features);
  assert.deepEqual(order, ['first', 'broken', 'last']);
  assert.deepEqual(log.lines.map((line) => [line[0], line[1], line[2].message]), [['Errore avvio pagina:', 'broken', 'bind failed']]);
});

test('the probe passes its options through and announces the model and the runtime', async (t) => {
  const cases = [
    { name: 'recording on', options: { recordDiagnostics: true }, recorded: ['RUNTIME_OFFLINE'] },
    { name: 'recording off', options: { recordDiagnostics: false }, recorded: [] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { ctx } = pageContext();
      const recorded = [];
      const heard = [];
      const server = fakeFetch({});
      const diagnostics = { recordRuntimeError: (error) => recorded.push(error.code) };
      const runtime = createRuntimeFeature(ctx, { diagnostics, runtimeFetch: server.runtimeFetch, timers: new FakeClock(), getSearch: () => '' });
      ctx.state.subscribe(['activeModel', 'runtime'], (change) => heard.push(change.keys.join()));
      const result = await runtime.probeRuntime(c.options);
      assert.equal(result.status, 'offline');
      assert.deepEqual(recorded, c.recorded);
      assert.deepEqual(heard, ['activeModel', 'runtime']);
      assert.equal(ctx.state.activeModel.name, 'Runtime non disponibile');
      assert.equal(runtime.adapter.getEndpoint(), 'http://127.0.0.1:8080');
    });
  }
  await t.test('an aborted probe rejects with the signal\'s reason', async () => {
    const { ctx } = pageContext();
    const server = fakeFetch({ '/health': () => jsonResponse({ status: 'ok' }), '/v1/models': () => jsonResponse(modelList()) });
    const runtime = createRuntimeFeature(ctx, { diagnostics: { recordRuntimeError: () => {} }, runtimeFetch: server.runtimeFetch, timers: new FakeClock(), getSearch: () => '' });
    const controller = new AbortController();
    const reason = new Error('stop');
    controller.abort(reason);
    await assert.rejects(runtime.probeRuntime({ signal: controller.signal }), (error) => error === reason);
  });
});

test('the landed views follow the state: the toggles announce their flag, the picker re-renders on model and runtime', async () => {
  const { ctx, win } = pageContext();
  // The picker's label and list, noted as they are drawn.
  const rendered = [];
  const { selectedModel, modelMenu } = ctx.el;
  const text = Object.getOwnPropertyDescriptor(win.Node.prototype, 'textContent');
  Object.defineProperty(selectedModel, 'textContent', {
    get() { return text.get.call(this); },
    set(value) { rendered.push('label'); text.set.call(this, value); },
  });
  const query = modelMenu.querySelectorAll.bind(modelMenu);
  modelMenu.querySelectorAll = (selector) => {
    if (selector === '.model-option') rendered.push('list');
    return query(selector);
  };
  const features = pageFeatures(ctx, { directives: createDirectivesView(ctx), models: createModelsView(ctx, { runtime: null }) });
  const heard = [];
  ctx.state.subscribe(['strictMode', 'sourceMode'], (change) => heard.push(change.keys.join()));
  await boot(ctx, features);
  rendered.length = 0;

  click(ctx.el.strictBtn);
  click(ctx.el.sourceBtn);
  click(ctx.el.strictBtn);
  assert.deepEqual(heard, ['strictMode', 'sourceMode', 'strictMode']);
  assert.deepEqual([ctx.state.strictMode, ctx.state.sourceMode], [false, true]);
  assert.equal(ctx.el.sourceBtn.getAttribute('aria-pressed'), 'true');
  assert.equal(ctx.el.toast.textContent, 'Modalità Strict disattivata');
  assert.deepEqual(rendered, [], 'the toggles do not touch the picker');

  ctx.state.announce('runtime');
  ctx.state.update({ activeModel: { id: 'm', name: 'M' } });
  assert.deepEqual(rendered, ['label', 'list', 'label', 'list']);
});

const conv = (id, updatedAt) => ({ id, title: id, preview: '', updatedAt, messages: [] });

test('boot survives a piece that throws: logged, the later stages and every handler still run', async (t) => {
  const fail = (message) => () => {
    throw new Error(message);
  };
  const cases = [
    { name: 'a render', override: { renderHistoryList: fail('bad record') }, what: 'renderHistoryList', message: 'bad record' },
    { name: 'a rejected model choice', override: { chooseStartModel: async () => Promise.reject(new Error('no model')) }, what: 'chooseStartModel', message: 'no model' },
    { name: 'a rejected probe', override: { probeRuntime: () => Promise.reject(new Error('probe broke')) }, what: 'probeRuntime', message: 'probe broke' },
    { name: 'a feature\'s set-up in its binding', override: { setupModelManager: fail('no panel') }, what: 'models', message: 'no panel' },
    { name: 'the system facts', bridge: { getOS: async () => Promise.reject(new Error('no os')) }, what: 'system line', message: 'no os' },
    { name: 'a stored list', stores: { knowledge: { list: fail('corrupt'), save: async () => true } }, what: 'knowledge', message: 'corrupt' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const storage = new MemoryStorage({ [STORAGE_KEYS.conversations]: JSON.stringify([conv('chat-a', 1), conv('chat-b', 9)]) });
      const { ctx, log, win } = pageContext({ storage, width: 700 });
      if (c.bridge) Object.assign(ctx.bridge, c.bridge);
      if (c.stores) Object.assign(ctx.stores, c.stores);
      const calls = [];
      const steps = [];
      await boot(ctx, recordingFeatures(ctx, calls, c.override), (n) => steps.push(n));

      assert.deepEqual(steps, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]);
      const failures = log.lines.filter((line) => line[0] === 'Errore avvio pagina:');
      assert.deepEqual(failures.map((line) => [line[1], line[2].message]), [[c.what, c.message]]);
      for (const later of ['renderModelList', 'renderConversation', 'refreshLastSource', 'updateRequestIndicators', 'setupModelManager']) {
        assert.ok(calls.includes(later), `${later} still ran`);
      }
      assert.equal(ctx.state.activeId, 'chat-b');
      assert.equal(ctx.el.contextPolicy.textContent, 'STANDARD');

      // The handlers of the features before and after a failing one are attached.
      const before = calls.length;
      click(ctx.el.newChat);
      assert.equal(calls[before], 'newConversation');
      click(ctx.el.themeBtn);
      await tick();
      assert.equal(ctx.el.toast.textContent, 'Tema chiaro');
      ctx.el.menuToggle.click();
      assert.ok(ctx.el.chatSidebar.classList.contains('open'));
      win.innerWidth = 1000;
      win.dispatchEvent(new win.Event('resize'));
      assert.ok(!ctx.el.chatSidebar.classList.contains('open'), 'the resize rule, bound last, is attached');
    });
  }
});

test('one knowledge announcement rebuilds the Inspector\'s sources, the favourites row and the commands list once each', async () => {
  const { ctx } = pageContext();
  const composer = createComposerView(ctx, { onSubmit: () => {} });
  const conversation = createConversationView(ctx, { composer, renderMarkdown: (text) => text });
  const knowledge = createKnowledgeView(ctx, { documentStore: createRetrievalFeature(ctx) });
  await boot(ctx, pageFeatures(ctx, { conversation, composer, knowledge }));
  const rebuilt = [];
  for (const id of ['quickTools', 'inspectorCommands']) {
    const element = ctx.el[id];
    const replace = element.replaceChildren.bind(element);
    element.replaceChildren = (...nodes) => {
      rebuilt.push(id);
      replace(...nodes);
    };
  }
  // The lists of sources draw only the items that changed: here the one new source's.
  for (const id of ['inspectorSources', 'knowledgeList']) {
    const list = ctx.el[id];
    const insert = list.insertBefore.bind(list);
    list.insertBefore = (...nodes) => {
      rebuilt.push(id);
      return insert(...nodes);
    };
  }
  ctx.state.knowledge = [{ id: 'k-1', name: 'Contratti', active: true, status: 'ready', files: 2, scope: 'recursive', sourceToken: '@Contratti' }];
  ctx.state.announce('knowledge');
  assert.deepEqual(rebuilt.sort(), ['inspectorCommands', 'inspectorSources', 'knowledgeList', 'quickTools']);
  assert.deepEqual([...ctx.el.inspectorSources.querySelectorAll('.inspector-source-name')].map((node) => node.textContent), ['Contratti']);
});
