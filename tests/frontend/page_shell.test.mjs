// The page shell in jsdom: what a fresh state lets the page do, the boot order (nothing attached
// before the probe has answered), the notification line, the theme, clearing the history, the
// settings rows and the drawers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { boot, latestConversation, pageElements, systemLine } from '../../frontend/src/boot.js';
import { createAppState, requestPhaseActive } from '../../frontend/src/state.js';
import { applyRequestIndicators } from '../../frontend/src/chat/indicators.js';
import { createRequestLifecycle } from '../../frontend/src/chat/request.js';
import { buildRequestContext } from '../../frontend/src/context/builder.js';
import { reportModelName } from '../../frontend/src/diagnostics/diagnostics.js';
import { catalogueEntry, MANAGED_MODEL_ID } from '../../frontend/src/models/catalogue.js';
import { createToast } from '../../frontend/src/ui/toast.js';
import { bindDrawers, createDrawers } from '../../frontend/src/ui/drawers.js';
import { nextTheme, resolveTheme, validTheme } from '../../frontend/src/ui/theme.js';
import { STORAGE_KEYS } from '../../frontend/src/persistence/stores.js';
import { MemoryStorage } from './persistence_fakes.mjs';
import { createKnowledgeView } from '../../frontend/src/knowledge/view.js';
import { createRetrievalFeature } from '../../frontend/src/retrieval/feature.js';
import { pageContext, pageWindow, recordingFeatures, tick, until, untilStored } from './page_dom.mjs';

const conv = (id, updatedAt, messages = []) => ({ id, title: id, preview: '', updatedAt, messages });

// A booted page whose features record their calls; `given(ctx)` names real features to use.
async function bootedPage(options = {}, override = {}, given = () => ({})) {
  const page = pageContext(options);
  const calls = [];
  await boot(page.ctx, recordingFeatures(page.ctx, calls, override, given(page.ctx)));
  return { ...page, calls };
}

const OUTSIDE = new Set(['closeModelMenuOutside', 'closeAutocompleteOutside']);
const own = (calls) => calls.filter((name) => !OUTSIDE.has(name));

const click = (element) => element.dispatchEvent(new element.ownerDocument.defaultView.MouseEvent('click', { bubbles: true }));

test('a fresh state is an idle page: it may send at once, no directive is on, no folder is known, the managed model is named', () => {
  // A state that was used first: a fresh one must share none of its members.
  // Started as the page starts it, with the managed model.
  const startModel = catalogueEntry(MANAGED_MODEL_ID);
  const used = createAppState({ activeModel: startModel });
  used.request.phase = 'generating';
  used.runtime.status = 'ready';
  used.knowledge.push({ id: 'k-1', name: 'A', active: true, status: 'ready', files: 1, sourceToken: '@A' });

  const state = createAppState({ activeModel: startModel });
  const { win } = pageWindow();
  const el = pageElements(win.document);
  applyRequestIndicators(el, state);
  assert.deepEqual(
    [el.send.disabled, el.send.textContent, el.send.getAttribute('aria-label'), el.composer.disabled, el.runtimeStatus.textContent],
    [false, '↑', 'Invia messaggio', false, 'RUNTIME'],
    'idle, and the runtime not probed yet',
  );
  assert.equal(requestPhaseActive(state), false, 'conversations may be switched');
  assert.notEqual(createRequestLifecycle({ state }).beginRequest('chat-1'), null, 'a request may begin');

  const context = buildRequestContext(state, null, '@Archivio_Locale @A Ciao');
  assert.deepEqual(context.payload, [
    { role: 'system', content: "Sei un assistente AI professionale e utile integrato nell'interfaccia Velt. Ambito richiesto: @Archivio_Locale." },
    { role: 'user', content: '@A Ciao' },
  ]);
  assert.deepEqual(context.contextMeta, { policy: 'standard', historyCount: 0, sourceIds: ['@Archivio_Locale', '@A'] });
  assert.deepEqual(context.requestedSources.map((entry) => [entry.id, entry.available]), [['@Archivio_Locale', false]], 'no folder is ready');
  assert.deepEqual(context.unknownSources, ['@A'], 'the used state\'s folder is not this one\'s');
  assert.equal(reportModelName(state.runtime.model, state.activeModel), 'Qwen3 4B Instruct 2507');
});

test('system line and the latest conversation', () => {
  assert.equal(systemLine('mac'), '0.9.9-beta.1 BETA · Local-first · MAC');
  assert.equal(latestConversation([]), null);
  const a = conv('a', 5);
  const b = conv('b', 9);
  const c = conv('c', 9);
  assert.equal(latestConversation([a, b, c]), b, 'on equal times the first in stored order');
});

test('boot: its stages in order, and no handler before the probe has answered', async () => {
  const storage = new MemoryStorage({
    [STORAGE_KEYS.conversations]: JSON.stringify([conv('chat-old', 1), conv('chat-new', 50), conv('chat-mid', 20)]),
    [STORAGE_KEYS.knowledge]: JSON.stringify([
      { id: 'k-a', name: 'A', active: true },
      { id: 'k-b', name: 'B', active: false },
      { id: 'k-c', name: 'C' },
    ]),
    [STORAGE_KEYS.theme]: 'dark',
  });
  const page = pageContext({ storage, os: 'mac' });
  const { ctx, win } = page;
  const calls = [];
  let answer;
  const probeAnswered = new Promise((resolve) => (answer = resolve));
  const steps = [];
  const features = recordingFeatures(ctx, calls, {
    probeRuntime: () => probeAnswered,
    refreshSource: (id, options) => calls.push(`refresh ${id} ${JSON.stringify(options)}`),
  });
  const booted = boot(ctx, features, (n) => steps.push(n));
  await until(() => steps.length === 6, 'the runtime probe');
  for (let i = 0; i < 10; i += 1) await tick();

  // Waiting on the probe: the stages up to the probe ran, nothing is attached.
  assert.deepEqual(steps, [1, 2, 3, 4, 5, 6]);
  assert.deepEqual(calls, ['chooseStartModel', 'renderModelLabel', 'renderModelList', 'probeRuntime']);
  assert.equal(ctx.state.conversations.length, 3);
  assert.equal(ctx.state.knowledge.length, 3);
  assert.equal(ctx.state.currentOS, 'mac');
  assert.equal(ctx.el.systemMeta.textContent, '0.9.9-beta.1 BETA · Local-first · MAC');
  assert.equal(win.document.documentElement.dataset.theme, 'dark');
  assert.deepEqual(storage.writes, [STORAGE_KEYS.theme], 'the knowledge list is rewritten only after the probe');
  click(ctx.el.themeBtn);
  click(ctx.el.clearAll);
  ctx.el.menuToggle.click();
  assert.equal(ctx.el.toast.textContent, '', 'buttons do nothing before the handlers are attached');
  assert.equal(storage.getItem(STORAGE_KEYS.theme), 'dark');
  assert.deepEqual(page.questions, []);
  assert.equal(calls.length, 4);

  answer({ status: 'offline', model: null, error: new Error('Runtime locale non raggiungibile') });
  await booted;
  assert.deepEqual(steps, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]);
  assert.deepEqual(calls.slice(4), [
    'renderKnowledgeLists',
    'renderInspectorCommands',
    'refreshRegistryViews',
    'renderHistoryList',
    'renderConversation',
    'refreshLastSource',
    'refreshSource',
    'refresh k-a {"silent":true}',
    'refreshSource',
    'refresh k-c {"silent":true}',
    'closeAutocomplete',
    'updateRequestIndicators',
    'setupModelManager',
  ]);
  assert.equal(storage.writes[1], STORAGE_KEYS.knowledge);
  assert.equal(ctx.state.activeId, 'chat-new');
  assert.deepEqual(
    ['contextMessageLimit', 'contextMessageCount', 'contextPolicy'].map((id) => ctx.el[id].textContent),
    ['4', '0', 'STANDARD'],
  );
  assert.equal(ctx.el.strictBtn.getAttribute('aria-pressed'), 'false');
  assert.equal(ctx.el.composer.getAttribute('aria-expanded'), 'false');

  click(ctx.el.themeBtn);
  await tick();
  assert.equal(storage.getItem(STORAGE_KEYS.theme), 'system');
  assert.equal(ctx.el.toast.textContent, 'Tema di sistema');
});

test('notification line: one message, replaced, 2,200 ms from its own start', (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const { win } = pageContext();
  const element = win.document.getElementById('toast');
  const toast = createToast(element, globalThis);
  toast('Primo');
  assert.ok(element.classList.contains('show'));
  t.mock.timers.tick(1000);
  toast('Secondo');
  assert.equal(element.textContent, 'Secondo');
  t.mock.timers.tick(2199);
  assert.ok(element.classList.contains('show'), 'the first message\'s hide was cancelled');
  t.mock.timers.tick(1);
  assert.ok(!element.classList.contains('show'));
  assert.equal(element.getAttribute('role'), 'status');
  assert.equal(element.getAttribute('aria-live'), 'polite');
  assert.equal(element.getAttribute('aria-atomic'), 'true');
});

test('theme: validity, resolution and the cycle', () => {
  assert.deepEqual(['light', 'dark', 'system', 'sepia', '', undefined].map(validTheme), ['light', 'dark', 'system', 'system', 'system', 'system']);
  assert.equal(resolveTheme('system', true), 'dark');
  assert.equal(resolveTheme('system', false), 'light');
  assert.equal(resolveTheme('sepia', true), 'dark');
  assert.equal(resolveTheme('light', true), 'light');
  assert.deepEqual(['system', 'light', 'dark', 'sepia'].map(nextTheme), ['light', 'dark', 'system', 'system']);
});

test('theme in the page: an invalid stored value, the scheme change, options and the glyph', async () => {
  const storage = new MemoryStorage({ [STORAGE_KEYS.theme]: 'sepia' });
  const page = await bootedPage({ storage, dark: false });
  const root = page.win.document.documentElement;
  assert.equal(root.dataset.theme, 'light');
  assert.equal(root.dataset.themePreference, 'system');
  assert.equal(storage.getItem(STORAGE_KEYS.theme), 'system');
  assert.equal(page.ctx.el.themeBtn.textContent, '◐');

  page.scheme.set(true);
  await tick();
  assert.equal(root.dataset.theme, 'dark');
  assert.equal(root.dataset.themePreference, 'system');
  assert.equal(page.ctx.el.themeBtn.textContent, '◐');

  const options = [...page.ctx.el.settingsModal.querySelectorAll('[data-theme]')];
  click(options.find((o) => o.dataset.theme === 'light'));
  assert.equal(root.dataset.theme, 'light');
  assert.equal(page.ctx.el.themeBtn.textContent, '☀');
  assert.equal(page.ctx.el.toast.textContent, 'Tema chiaro');
  assert.deepEqual(options.map((o) => [o.dataset.theme, o.classList.contains('active'), o.getAttribute('aria-pressed')]), [
    ['light', true, 'true'],
    ['dark', false, 'false'],
    ['system', false, 'false'],
  ]);
  page.scheme.set(false);
  page.scheme.set(true);
  await tick();
  assert.equal(root.dataset.theme, 'light', 'a fixed preference ignores the system');
  click(page.ctx.el.themeBtn);
  await tick();
  assert.equal(root.dataset.theme, 'dark');
  assert.equal(page.ctx.el.themeBtn.textContent, '☾');
  assert.equal(page.ctx.el.toast.textContent, 'Tema scuro');
});

test('a theme that cannot be stored is applied all the same', async () => {
  const storage = new MemoryStorage();
  const page = await bootedPage({ storage });
  storage.setItem = () => {
    throw new Error('quota');
  };
  click(page.ctx.el.themeBtn);
  await tick();
  await tick();
  assert.equal(page.win.document.documentElement.dataset.theme, 'light');
  assert.equal(page.log.lines.at(-1)[0], 'Errore salvataggio tema:');
});

test('clearing the history: busy, empty, declined, confirmed', async (t) => {
  await t.test('busy', async () => {
    const page = await bootedPage({ storage: new MemoryStorage({ [STORAGE_KEYS.conversations]: JSON.stringify([conv('c', 1)]) }) });
    page.ctx.state.update({ runtimeActivationInProgress: true });
    click(page.ctx.el.clearAll);
    assert.equal(page.ctx.el.toast.textContent, 'Interrompi la richiesta prima di svuotare la cronologia');
    assert.deepEqual(page.questions, []);
  });
  await t.test('empty', async () => {
    const page = await bootedPage();
    click(page.ctx.el.clearAll);
    assert.equal(page.ctx.el.toast.textContent, 'Cronologia già vuota');
    assert.deepEqual(page.questions, []);
  });
  await t.test('declined', async () => {
    const storage = new MemoryStorage({ [STORAGE_KEYS.conversations]: JSON.stringify([conv('c', 1)]) });
    const page = await bootedPage({ storage, confirmAnswers: [false] });
    const writes = storage.writes.length;
    const calls = page.calls.length;
    click(page.ctx.el.clearAll);
    assert.deepEqual(page.questions, ['Eliminare definitivamente tutte le conversazioni?']);
    assert.equal(page.ctx.state.conversations.length, 1);
    assert.equal(page.ctx.state.activeId, 'c');
    assert.equal(storage.writes.length, writes);
    assert.deepEqual(own(page.calls.slice(calls)), []);
    assert.equal(page.ctx.el.toast.textContent, '');
  });
  await t.test('confirmed', async () => {
    const storage = new MemoryStorage({ [STORAGE_KEYS.conversations]: JSON.stringify([conv('c', 1)]) });
    const page = await bootedPage({ storage, confirmAnswers: [true] });
    const calls = page.calls.length;
    click(page.ctx.el.clearAll);
    assert.deepEqual(page.ctx.state.conversations, []);
    assert.equal(page.ctx.state.activeId, null);
    assert.deepEqual(own(page.calls.slice(calls)), ['renderHistoryList', 'renderConversation', 'clearLastSource']);
    await untilStored(page.indexedDB, (list) => list.length === 0, 'the cleared history');
    // The success text follows the save's answer.
    await until(() => page.ctx.el.toast.textContent === 'Cronologia svuotata', 'the success text');
  });
  await t.test('confirmed, the save fails: the failure notice stays the last word', async (t) => {
    const storage = new MemoryStorage({ [STORAGE_KEYS.conversations]: JSON.stringify([conv('c', 1)]) });
    const page = await bootedPage({ storage, confirmAnswers: [true] });
    const { transaction } = IDBDatabase.prototype;
    t.mock.method(IDBDatabase.prototype, 'transaction', function (...args) {
      if (args[1] === 'readwrite') throw new DOMException('not enough space for domain', 'QuotaExceededError');
      return transaction.apply(this, args);
    });
    click(page.ctx.el.clearAll);
    await until(() => page.ctx.el.toast.textContent === 'Errore di salvataggio locale', 'the failure notice');
    await tick();
    assert.equal(page.ctx.el.toast.textContent, 'Errore di salvataggio locale');
    t.mock.restoreAll();
    assert.deepEqual((await untilStored(page.indexedDB, () => true, 'the stored list')).map((c) => c.id), ['c'], 'a restart shows the history');
  });
});

test('settings dialog: open with focus on "Chiudi", the export row closes it whatever the outcome', async () => {
  const page = await bootedPage();
  const { el } = page.ctx;
  assert.equal(el.settingsModal.hidden, true, 'without modal support the dialog starts hidden');
  click(el.settingsBtn);
  assert.equal(el.settingsModal.hidden, false);
  assert.ok(page.calls.includes('refreshDiagnostics'));
  await new Promise((resolve) => page.win.requestAnimationFrame(resolve));
  await tick();
  assert.equal(page.win.document.activeElement, el.closeSettings);
  click(el.modalExportChat);
  assert.equal(page.ctx.el.toast.textContent, 'Nessuna conversazione da esportare');
  assert.equal(el.settingsModal.hidden, true);
  assert.equal(page.win.document.activeElement, el.settingsBtn, 'focus returns to the settings button');

  click(el.settingsBtn);
  click(el.settingsModal);
  assert.equal(el.settingsModal.hidden, true, 'a click on the dialog element itself closes it');
  click(el.settingsBtn);
  page.win.document.dispatchEvent(new page.win.KeyboardEvent('keydown', { key: 'Escape' }));
  assert.equal(el.settingsModal.hidden, true, 'Escape closes a dialog shown through hidden');
});

test('the settings dialog opens at its top: "Chiudi" takes the focus without scrolling it', async () => {
  const page = await bootedPage();
  const { el } = page.ctx;
  const focusOptions = [];
  const focus = el.closeSettings.focus.bind(el.closeSettings);
  el.closeSettings.focus = (options) => {
    focusOptions.push(options);
    focus(options);
  };
  // Where an earlier opening left the dialog's scroll.
  let scrollTop = 240;
  Object.defineProperty(el.settingsModal, 'scrollTop', { configurable: true, get: () => scrollTop, set: (v) => (scrollTop = v) });
  click(el.settingsBtn);
  await new Promise((resolve) => page.win.requestAnimationFrame(resolve));
  await tick();
  assert.equal(page.win.document.activeElement, el.closeSettings);
  assert.deepEqual(focusOptions, [{ preventScroll: true }]);
  assert.equal(scrollTop, 0);
});

test('settings "Svuota" closes the dialog after the question; the knowledge dialog closes by "Annulla"', async () => {
  const storage = new MemoryStorage({ [STORAGE_KEYS.conversations]: JSON.stringify([conv('c', 1)]) });
  const knowledge = (ctx) => ({ knowledge: createKnowledgeView(ctx, { documentStore: createRetrievalFeature(ctx) }) });
  const page = await bootedPage({ storage, confirmAnswers: [false] }, {}, knowledge);
  const { el } = page.ctx;
  click(el.settingsBtn);
  click(el.modalClearAll);
  assert.deepEqual(page.questions, ['Eliminare definitivamente tutte le conversazioni?']);
  assert.equal(el.settingsModal.hidden, true);

  page.ctx.dialogs.openKnowledge();
  click(el.cancelKnowledge);
  assert.equal(el.knowledgeModal.hidden, true);
  assert.equal(page.win.document.activeElement, el.addKnowledgeBtn);
});

test('drawers, Escape and resize', async (t) => {
  const setup = (width) => {
    const page = pageContext({ width });
    const win = { innerWidth: width };
    return { el: page.ctx.el, win, drawers: createDrawers(page.ctx.el, win) };
  };
  await t.test('1000 px: the Inspector opens by its toggle, Escape closes it, 1300 px shows the column again', () => {
    const { el, win, drawers } = setup(1000);
    el.docViewer.hidden = false;
    el.defaultInspector.hidden = true;
    drawers.toggleInspector();
    assert.ok(el.chatInspector.classList.contains('is-open'));
    assert.equal(el.inspectorToggle.getAttribute('aria-expanded'), 'true');
    assert.deepEqual([el.defaultInspector.hidden, el.docViewer.hidden], [false, true]);
    assert.equal(drawers.onEscape(), 'inspector');
    assert.ok(!el.chatInspector.classList.contains('is-open'));
    drawers.openInspector();
    el.docViewer.hidden = false;
    win.innerWidth = 1300;
    drawers.onResize();
    assert.ok(!el.chatInspector.classList.contains('is-open'));
    assert.equal(el.inspectorToggle.getAttribute('aria-expanded'), 'false');
    assert.deepEqual([el.defaultInspector.hidden, el.docViewer.hidden], [false, true]);
    drawers.openInspector();
    assert.ok(!el.chatInspector.classList.contains('is-open'), 'wider windows: the drawer does nothing');
  });
  await t.test('1000 px: the open drawer has its backdrop, ends above the composer and closes by a click on the backdrop', () => {
    const page = pageContext({ width: 1000 });
    bindDrawers(page.ctx);
    const { el } = page.ctx;
    Object.defineProperty(page.win, 'innerHeight', { value: 640, configurable: true });
    el.composerBox.getBoundingClientRect = () => ({ top: 510, bottom: 590, left: 250, right: 890, width: 640, height: 80 });
    assert.equal(el.inspectorBackdrop.hidden, true);
    click(el.inspectorToggle);
    assert.ok(el.chatInspector.classList.contains('is-open'));
    assert.equal(el.inspectorBackdrop.hidden, false);
    assert.equal(el.chatApp.style.getPropertyValue('--composer-space'), '138px');
    click(el.inspectorBackdrop);
    assert.ok(!el.chatInspector.classList.contains('is-open'));
    assert.equal(el.inspectorBackdrop.hidden, true);
    assert.equal(el.inspectorToggle.getAttribute('aria-expanded'), 'false');
    click(el.inspectorToggle);
    page.win.document.dispatchEvent(new page.win.KeyboardEvent('keydown', { key: 'Escape' }));
    assert.equal(el.inspectorBackdrop.hidden, true, 'Escape takes the backdrop away with the drawer');
    click(el.inspectorToggle);
    page.win.innerWidth = 1300;
    page.win.dispatchEvent(new page.win.Event('resize'));
    assert.deepEqual([el.chatInspector.classList.contains('is-open'), el.inspectorBackdrop.hidden], [false, true], 'a wide window has no drawer and no backdrop');
  });
  await t.test('700 px: the sidebar drawer, then 900 px closes it', () => {
    const { el, win, drawers } = setup(700);
    drawers.toggleSidebar();
    assert.ok(el.chatSidebar.classList.contains('open'));
    assert.equal(el.sidebarBackdrop.hidden, false);
    assert.equal(el.menuToggle.getAttribute('aria-expanded'), 'true');
    win.innerWidth = 900;
    drawers.onResize();
    assert.ok(!el.chatSidebar.classList.contains('open'));
    assert.equal(el.sidebarBackdrop.hidden, true);
    assert.equal(el.menuToggle.getAttribute('aria-expanded'), 'false');
    drawers.openSidebar();
    assert.ok(!el.chatSidebar.classList.contains('open'), 'only narrow windows open it');
  });
  await t.test('Escape order: Inspector before sidebar, then nothing', () => {
    const { drawers } = setup(700);
    drawers.openSidebar();
    drawers.openInspector();
    assert.equal(drawers.onEscape(), 'inspector');
    assert.equal(drawers.onEscape(), 'sidebar');
    assert.equal(drawers.onEscape(), null);
  });
});

test('the markup keeps the texts and attributes the page relies on', () => {
  const { win } = pageContext();
  const doc = win.document;
  const text = (id) => doc.getElementById(id).textContent;
  assert.equal(doc.documentElement.lang, 'it');
  assert.equal(doc.documentElement.dataset.theme, 'system');
  assert.equal(doc.title, '[Velt] Knowledge');
  assert.equal(doc.querySelector('meta[name="description"]').content, '[Velt] Knowledge — interfaccia local-first per modelli linguistici e conoscenza locale.');
  assert.equal(doc.getElementById('importFile').accept, '.json,application/json');
  assert.equal(text('newChat'), '＋ Nuova conversazione');
  assert.equal(text('runtimeStatus'), 'SIMULATO');
  assert.equal(text('betaDiagnosticsText'), 'Diagnostica non ancora raccolta.');
  assert.deepEqual(['exportAll', 'importBtn', 'settingsBtn', 'clearAll'].map((id) => [text(id), doc.getElementById(id).title]), [
    ['↑ Esporta', 'Esporta tutta la cronologia'],
    ['↓ Importa', 'Importa cronologia'],
    ['Impostazioni', 'Apri impostazioni'],
    ['Svuota', 'Svuota tutta la cronologia'],
  ]);
  assert.equal(doc.getElementById('menuToggle').getAttribute('aria-label'), 'Apri menu laterale');
  assert.equal(doc.getElementById('sidebarBackdrop').getAttribute('aria-label'), 'Chiudi menu laterale');
  assert.deepEqual([...doc.querySelectorAll('#settingsModal [data-theme]')].map((b) => [b.dataset.theme, b.textContent]), [
    ['light', 'Chiaro'],
    ['dark', 'Scuro'],
    ['system', 'Sistema'],
  ]);
  assert.equal(doc.querySelectorAll('script').length, 1, 'no script but the application module');
  assert.equal(doc.querySelector('head script[type="module"]').getAttribute('src'), './src/app.js');
});
