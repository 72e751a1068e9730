// The model picker and the Model Manager panel in the page (jsdom), with a fake native bridge:
// the list and the menu, the panel's checks, an installation with its progress, a cancel, and the
// activation that switches the chat to the managed server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { boot } from '../../frontend/src/boot.js';
import { createRuntimeFeature } from '../../frontend/src/runtime/feature.js';
import { createRetrievalFeature } from '../../frontend/src/retrieval/feature.js';
import { createChatView } from '../../frontend/src/chat/view.js';
import { createModelsView } from '../../frontend/src/models/view.js';
import { STORAGE_KEYS } from '../../frontend/src/persistence/stores.js';
import { MemoryStorage } from './persistence_fakes.mjs';
import { FakeClock, fakeFetch, jsonResponse, modelList, settle, settleUntil as until } from './runtime_support.mjs';
import { fakeFeature, pageContext, pageFeatures } from './page_dom.mjs';

const MANAGED = 'qwen3-4b-instruct-2507';
const ALIAS = 'velt-knowledge-11111111-1111-4111-8111-111111111111';

// A promise with its resolve and reject outside.
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// The back end as the panel sees it: the managed model's record, the installation (held until
// the test ends it), the progress listeners and the managed server's commands.
function fakeBackEnd({ record = { id: MANAGED, filePresent: false, installed: false } } = {}) {
  const calls = [];
  const listeners = new Set();
  const backEnd = {
    calls,
    record,
    install: null,
    emit: (payload) => {
      for (const listener of [...listeners]) listener(payload);
    },
    listeners,
    serverUp: false,
  };
  backEnd.bridge = {
    isNative: () => true,
    getOS: async () => 'linux',
    getManagedModels: async () => {
      calls.push('get_managed_models');
      if (backEnd.record instanceof Error || typeof backEnd.record === 'string') throw backEnd.record;
      return [{ ...backEnd.record }];
    },
    onModelDownloadProgress: async (callback) => {
      calls.push('subscribe');
      listeners.add(callback);
      return () => {
        calls.push('unsubscribe');
        listeners.delete(callback);
      };
    },
    installManagedModel: (id) => {
      calls.push(`install ${id}`);
      backEnd.install = deferred();
      if (backEnd.onInstall) backEnd.onInstall();
      return backEnd.install.promise;
    },
    cancelManagedModel: async (id) => {
      calls.push(`cancel ${id}`);
      if (backEnd.cancelFails) throw backEnd.cancelFails;
      backEnd.emit({ modelId: MANAGED, phase: 'cancelled', downloadedBytes: 10, totalBytes: 100 });
      backEnd.install.reject('Download annullato dall\'utente');
      return true;
    },
    getManagedRuntimeStatus: async () => {
      calls.push('get_managed_runtime_status');
      return { status: backEnd.serverUp ? 'process_started' : 'stopped', endpoint: 'http://127.0.0.1:18080', pid: null };
    },
    startManagedRuntime: async () => {
      calls.push('start_managed_runtime');
      backEnd.serverUp = true;
      return { status: 'process_started', endpoint: 'http://127.0.0.1:18080', pid: 7 };
    },
    waitManagedRuntimeReady: async () => {
      calls.push('wait_managed_runtime_ready');
      if (backEnd.readiness) return backEnd.readiness.promise;
      return { status: 'ready', endpoint: 'http://127.0.0.1:18080', modelId: ALIAS };
    },
    stopManagedRuntime: async () => {
      calls.push('stop_managed_runtime');
      backEnd.serverUp = false;
      return { status: 'stopped' };
    },
  };
  return backEnd;
}

// The inference servers: nothing on 8080, the managed one on 18080 once the back end started it.
function servers(backEnd) {
  const up = (call) => call.url.startsWith('http://127.0.0.1:18080/') && backEnd.serverUp;
  const refused = () => {
    throw new TypeError('error sending request: Connection refused (os error 111)');
  };
  return fakeFetch({
    '/health': (call) => (up(call) ? jsonResponse({ status: 'ok' }) : refused()),
    '/v1/models': (call) => (up(call) ? jsonResponse(modelList(ALIAS)) : refused()),
  });
}

async function modelsPage({ backEnd = fakeBackEnd(), storage, search = '', width } = {}) {
  const page = pageContext({ storage, width });
  page.ctx.bridge = backEnd.bridge;
  const server = servers(backEnd);
  const { ctx } = page;
  const diagnostics = fakeFeature();
  const runtime = createRuntimeFeature(ctx, { diagnostics, runtimeFetch: server.runtimeFetch, timers: new FakeClock(), getSearch: () => search });
  const documentStore = createRetrievalFeature(ctx, { runtime });
  const models = createModelsView(ctx, { runtime });
  const chat = createChatView(ctx, { runtime, documentStore, diagnostics, composer: fakeFeature(), conversation: fakeFeature() });
  await boot(ctx, pageFeatures(ctx, { runtime, models, chat, diagnostics }));
  const doc = page.win.document;
  const panel = () => doc.querySelector('.model-install-panel');
  const q = (css) => doc.querySelector(css);
  const look = () => ({
    status: q('.model-install-status').textContent,
    main: q('.model-install-button').hidden ? null : [q('.model-install-button').textContent, q('.model-install-button').disabled],
    cancel: q('.model-cancel-button').hidden ? null : q('.model-cancel-button').disabled,
    bar: q('.model-install-progress').hidden ? null : q('.model-install-progress').getAttribute('value'),
  });
  // Every status line shown, in order.
  const statuses = [];
  new page.win.MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) if (statuses.at(-1) !== node.textContent) statuses.push(node.textContent);
    }
  }).observe(q('.model-install-status'), { childList: true });
  return { ...page, doc, backEnd, server, panel, look, statuses, q, runtime };
}

const options = (doc) => [...doc.querySelectorAll('#modelMenu .model-option')].map((b) => [b.querySelector('strong').textContent, b.className, b.disabled, b.textContent]);

test('the picker: the stored model at start, the catalogue in mock mode, a choice stored, the menu toggled and closed outside', async () => {
  const storage = new MemoryStorage({ [STORAGE_KEYS.model]: 'qwen2.5-7b-instruct' });
  const { doc, ctx, win } = await modelsPage({ storage, search: '?runtime=mock' });
  assert.equal(doc.getElementById('selectedModel').textContent, 'Qwen2.5 7B Instruct');
  assert.equal(doc.getElementById('selectedMeta').textContent, 'GGUF Q4_K_M · ~4.7 GB · M1 16 GB+');
  assert.deepEqual(options(doc), [
    ['Qwen3 4B Instruct 2507', 'model-option', false, '○Qwen3 4B Instruct 2507CONSIGLIATO M1GGUF Q4_K_M · ~2.5 GB · M1 8 GB+'],
    ['Qwen2.5 7B Instruct', 'model-option selected', false, '●Qwen2.5 7B InstructPIÙ QUALITÀGGUF Q4_K_M · ~4.7 GB · M1 16 GB+'],
  ]);
  const menu = doc.getElementById('modelMenu');
  const trigger = doc.getElementById('modelTrigger');
  assert.ok(menu.querySelector('.model-menu-separator').previousElementSibling.classList.contains('model-option'), 'options sit before the separator');

  trigger.click();
  assert.deepEqual([menu.classList.contains('open'), trigger.getAttribute('aria-expanded')], [true, 'true']);
  trigger.click();
  assert.deepEqual([menu.classList.contains('open'), trigger.getAttribute('aria-expanded')], [false, 'false']);
  trigger.click();
  menu.querySelector('.model-menu-label').click();
  assert.equal(menu.classList.contains('open'), true, 'a click inside the picker keeps it open');
  doc.getElementById('chatScroll').click();
  assert.deepEqual([menu.classList.contains('open'), trigger.getAttribute('aria-expanded')], [false, 'false']);

  trigger.click();
  menu.querySelector('.model-option:not(.selected)').click();
  assert.equal(menu.classList.contains('open'), false, 'a choice closes the menu');
  assert.equal(storage.getItem(STORAGE_KEYS.model), MANAGED);
  assert.equal(ctx.state.activeModel.id, MANAGED);
  assert.equal(doc.getElementById('selectedModel').textContent, 'Qwen3 4B Instruct 2507');
  assert.deepEqual(options(doc).map((o) => o[1]), ['model-option selected', 'model-option']);
  assert.equal(doc.getElementById('toast').textContent, 'Modello selezionato: Qwen3 4B Instruct 2507');
  assert.ok(win);
});

test('the picker from the keyboard: the arrows go into the menu and through it, Escape closes it and goes no further', async () => {
  const { doc, ctx, win } = await modelsPage({ search: '?runtime=mock', width: 1000 });
  const menu = doc.getElementById('modelMenu');
  const trigger = doc.getElementById('modelTrigger');
  const key = (name) => {
    const event = new win.KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true });
    doc.activeElement.dispatchEvent(event);
    return event.defaultPrevented;
  };
  const at = () => (doc.activeElement === trigger ? 'trigger' : doc.activeElement.querySelector('strong')?.textContent ?? doc.activeElement.textContent);
  const isOpen = () => [menu.classList.contains('open'), trigger.getAttribute('aria-expanded')];
  // The Inspector drawer is open: an Escape that the menu takes must not close it as well.
  ctx.drawers.openInspector();
  trigger.focus();

  assert.equal(key('ArrowDown'), true);
  assert.deepEqual([isOpen(), at()], [[true, 'true'], 'Qwen3 4B Instruct 2507']);
  const walk = [];
  for (const name of ['ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowUp', 'End', 'Home', 'ArrowUp']) {
    key(name);
    walk.push(`${name}: ${at()}`);
  }
  assert.deepEqual(walk, [
    'ArrowDown: Qwen2.5 7B Instruct',
    'ArrowDown: ＋ Aggiungi modello',
    'ArrowDown: Gestisci modelli',
    'ArrowDown: Qwen3 4B Instruct 2507',
    'ArrowUp: Gestisci modelli',
    'End: Gestisci modelli',
    'Home: Qwen3 4B Instruct 2507',
    'ArrowUp: Gestisci modelli',
  ]);
  assert.equal(key('a'), false, 'other keys are not the menu\'s');

  assert.equal(key('Escape'), true);
  assert.deepEqual([isOpen(), at()], [[false, 'false'], 'trigger']);
  assert.ok(ctx.el.chatInspector.classList.contains('is-open'), 'the Escape ended at the menu');

  // Up from the trigger opens the menu at its last entry; with the menu closed Escape is the page's.
  key('ArrowUp');
  assert.deepEqual([isOpen(), at()], [[true, 'true'], 'Gestisci modelli']);
  key('Escape');
  assert.equal(key('Escape'), false);
  assert.equal(ctx.el.chatInspector.classList.contains('is-open'), false, 'the second Escape closed the drawer');
});

test('the picker in llama mode shows the offline placeholder alone, disabled; an unknown stored id is replaced and stored', async () => {
  const storage = new MemoryStorage({ [STORAGE_KEYS.model]: 'modello-sparito' });
  const { doc } = await modelsPage({ storage });
  assert.equal(storage.getItem(STORAGE_KEYS.model), MANAGED);
  assert.deepEqual(options(doc), [['Runtime non disponibile', 'model-option selected', true, '●Runtime non disponibileOFFLINEllama-server · offline']]);
  assert.equal(doc.getElementById('selectedModel').textContent, 'Runtime non disponibile');
});

test('the Model Manager refuses to set up without its elements', async (t) => {
  for (const missing of ['modelMenu', 'addModel', 'manageModels']) {
    await t.test(missing, () => {
      const { ctx } = pageContext();
      const models = createModelsView(ctx, { runtime: null });
      ctx.el[missing] = null;
      assert.throws(() => models.setupModelManager(), {
        message: 'Elementi Model Manager non trovati',
      });
      assert.equal(ctx.document.querySelector('.model-install-panel'), null);
    });
  }
});

test('opening the panel checks the managed model: its three states and a failed check', async (t) => {
  const cases = [
    [{ id: MANAGED, filePresent: false, installed: false }, { status: 'Modello non installato.', main: ['Installa', false], cancel: null, bar: null }],
    [{ id: MANAGED, filePresent: true, installed: false }, { status: 'File non valido: è necessaria una nuova installazione.', main: ['Reinstalla', false], cancel: null, bar: null }],
    [{ id: MANAGED, filePresent: true, installed: true }, { status: 'Installato e verificato · pronto all\'avvio', main: ['Avvia', false], cancel: null, bar: null }],
    [{ id: 'altro', filePresent: true, installed: true }, { status: 'Impossibile verificare il modello: Modello non presente nel catalogo', main: null, cancel: null, bar: null }],
    ['Directory dati locale non disponibile', { status: 'Impossibile verificare il modello: Directory dati locale non disponibile', main: null, cancel: null, bar: null }],
  ];
  for (const [record, want] of cases) {
    await t.test(want.status, async () => {
      const backEnd = fakeBackEnd({ record });
      const { doc, panel, look, statuses } = await modelsPage({ backEnd });
      assert.equal(panel().hidden, true, 'hidden until opened');
      assert.equal(panel().nextElementSibling, doc.getElementById('addModel'));
      doc.getElementById('manageModels').click();
      assert.equal(panel().hidden, false);
      assert.equal(doc.getElementById('modelMenu').classList.contains('open'), true);
      assert.equal(doc.getElementById('modelTrigger').getAttribute('aria-expanded'), 'true');
      await until(() => look().status !== 'Verifica del modello locale...', 'the check');
      assert.deepEqual(look(), want);
      assert.deepEqual(statuses, ['Verifica del modello locale...', want.status]);
    });
  }
  await t.test('outside the desktop shell', async () => {
    const backEnd = fakeBackEnd();
    backEnd.bridge.isNative = () => false;
    const { doc, look } = await modelsPage({ backEnd });
    doc.getElementById('addModel').click();
    await settle();
    assert.deepEqual(look(), { status: 'Installazione disponibile soltanto nell\'app desktop.', main: null, cancel: null, bar: null });
    assert.deepEqual(backEnd.calls, []);
  });
});

test('installing: an event sent at once is shown, the buttons follow, a cancel ends in "Riprova installazione"', async () => {
  const backEnd = fakeBackEnd();
  const MiB = 1024 * 1024;
  // The back end sends its first event as it starts, before the install call has returned.
  backEnd.onInstall = () => backEnd.emit({ modelId: MANAGED, phase: 'downloading', downloadedBytes: 0, totalBytes: 2560 * MiB });
  const { doc, look, q, statuses } = await modelsPage({ backEnd });
  doc.getElementById('addModel').click();
  await until(() => look().status === 'Modello non installato.', 'the check');
  q('.model-install-button').click();
  assert.deepEqual(look(), { status: 'Preparazione download...', main: ['Installa', true], cancel: false, bar: null });
  await until(() => backEnd.install !== null, 'the install call');
  assert.deepEqual(backEnd.calls, ['get_managed_models', 'subscribe', `install ${MANAGED}`], 'subscribed before the install started');
  assert.deepEqual(look(), { status: 'Download 0.0% · 0.0 / 2560.0 MiB', main: ['Installa', true], cancel: false, bar: '0' });

  backEnd.emit({ modelId: MANAGED, phase: 'downloading', downloadedBytes: 320 * MiB, totalBytes: 2560 * MiB });
  assert.deepEqual(look(), { status: 'Download 12.5% · 320.0 / 2560.0 MiB', main: ['Installa', true], cancel: false, bar: '12.5' });
  backEnd.emit({ modelId: 'qwen2.5-7b-instruct', phase: 'error', downloadedBytes: 0, totalBytes: null });
  assert.equal(look().status, 'Download 12.5% · 320.0 / 2560.0 MiB', 'another model\'s event is ignored');
  backEnd.emit({ modelId: MANAGED, phase: 'downloading', downloadedBytes: 400 * MiB, totalBytes: null });
  assert.deepEqual(look(), { status: 'Download: 400.0 MiB', main: ['Installa', true], cancel: false, bar: null });

  // Opening the panel again while busy runs no check.
  doc.getElementById('manageModels').click();
  await settle();
  assert.equal(backEnd.calls.filter((c) => c === 'get_managed_models').length, 1);

  q('.model-cancel-button').click();
  await until(() => look().main?.[0] === 'Riprova installazione', 'the end of the installation');
  assert.deepEqual(look(), { status: 'Installazione non completata: Download annullato dall\'utente', main: ['Riprova installazione', false], cancel: null, bar: null });
  assert.deepEqual(statuses.slice(-3), ['Interruzione del download...', 'Download annullato.', 'Installazione non completata: Download annullato dall\'utente']);
  assert.deepEqual(backEnd.calls.slice(-2), [`cancel ${MANAGED}`, 'unsubscribe']);
  assert.equal(backEnd.listeners.size, 0);
  backEnd.emit({ modelId: MANAGED, phase: 'downloading', downloadedBytes: 1, totalBytes: 2 });
  assert.equal(look().status, 'Installazione non completata: Download annullato dall\'utente', 'no listener after the end');
});

test('a failed cancel call is shown and the cancel button comes back', async () => {
  const backEnd = fakeBackEnd();
  backEnd.cancelFails = 'comando non disponibile';
  const { doc, look, q } = await modelsPage({ backEnd });
  doc.getElementById('addModel').click();
  await until(() => look().main !== null, 'the check');
  q('.model-install-button').click();
  await until(() => backEnd.install !== null, 'the install call');
  q('.model-cancel-button').click();
  await until(() => look().status.startsWith('Errore annullamento'), 'the failed cancel');
  assert.deepEqual(look(), { status: 'Errore annullamento: comando non disponibile', main: ['Installa', true], cancel: false, bar: null });
  backEnd.install.reject('Download interrotto: nessun dato ricevuto per 60 secondi');
  await until(() => look().main?.[0] === 'Riprova installazione', 'the end');
  assert.equal(look().status, 'Installazione non completata: Download interrotto: nessun dato ricevuto per 60 secondi');
});

test('a completed installation activates the managed server and the chat switches to it', async () => {
  const backEnd = fakeBackEnd();
  const { doc, ctx, look, q, statuses, server, runtime } = await modelsPage({ backEnd });
  assert.equal(doc.getElementById('runtimeStatus').textContent, 'OFFLINE');
  doc.getElementById('addModel').click();
  await until(() => look().main !== null, 'the check');
  q('.model-install-button').click();
  await until(() => backEnd.install !== null, 'the install call');
  backEnd.emit({ modelId: MANAGED, phase: 'verifying', downloadedBytes: 15, totalBytes: 15 });
  backEnd.emit({ modelId: MANAGED, phase: 'installed', downloadedBytes: 15, totalBytes: 15 });
  backEnd.record = { id: MANAGED, filePresent: true, installed: true };
  // The readiness wait is held, so the page is seen busy while the activation runs.
  backEnd.readiness = deferred();
  backEnd.install.resolve(null);
  await until(() => backEnd.calls.includes('wait_managed_runtime_ready'), 'the readiness wait');
  assert.equal(ctx.state.runtimeActivationInProgress, true);
  assert.equal(doc.getElementById('composer').disabled, true, 'the composer is locked during the activation');
  assert.equal(doc.getElementById('composerBox').classList.contains('request-active'), true);
  backEnd.readiness.resolve({ status: 'ready', endpoint: 'http://127.0.0.1:18080', modelId: ALIAS });
  await until(() => look().status === 'Modello pronto · chat collegata.', 'the activation');

  assert.deepEqual(statuses, [
    'Verifica del modello locale...',
    'Modello non installato.',
    'Preparazione download...',
    'Verifica integrità SHA-256...',
    'Download verificato. Aggiornamento stato...',
    'Verifica del modello locale...',
    'Installato e verificato · pronto all\'avvio',
    'Modello verificato. Avvio e caricamento...',
    'Modello pronto · chat collegata.',
  ]);
  assert.deepEqual(look(), { status: 'Modello pronto · chat collegata.', main: null, cancel: null, bar: null });
  assert.deepEqual(backEnd.calls, [
    'get_managed_models', 'subscribe', `install ${MANAGED}`, 'get_managed_models',
    'get_managed_runtime_status', 'start_managed_runtime', 'wait_managed_runtime_ready', 'unsubscribe',
  ]);
  assert.equal(runtime.adapter.getEndpoint(), 'http://127.0.0.1:18080');
  assert.equal(server.calls.at(-1).url, 'http://127.0.0.1:18080/v1/models');
  assert.equal(ctx.state.runtimeActivationInProgress, false);
  assert.equal(doc.getElementById('composer').disabled, false);
  assert.equal(doc.getElementById('runtimeStatus').textContent, 'PRONTO');
  assert.equal(doc.getElementById('selectedModel').textContent, ALIAS);

  // Reopened, the panel offers "Avvia" again; pressing it only waits for the running server.
  doc.getElementById('manageModels').click();
  await until(() => look().main?.[0] === 'Avvia', 'the check');
  q('.model-install-button').click();
  await until(() => look().status === 'Modello pronto · chat collegata.', 'the second activation');
  assert.deepEqual(backEnd.calls.slice(-3), ['get_managed_models', 'get_managed_runtime_status', 'wait_managed_runtime_ready']);
});

test('"Avvia" while a request runs, an install ending during a request, and a failed start', async (t) => {
  await t.test('"Avvia" during a request starts nothing', async () => {
    const backEnd = fakeBackEnd({ record: { id: MANAGED, filePresent: true, installed: true } });
    const { doc, ctx, look, q } = await modelsPage({ backEnd });
    doc.getElementById('addModel').click();
    await until(() => look().main?.[0] === 'Avvia', 'the check');
    ctx.state.update({ request: { ...ctx.state.request, phase: 'generating', requestId: 'req-1' } });
    q('.model-install-button').click();
    await settle();
    assert.deepEqual(look(), { status: 'Attendi la fine della richiesta AI.', main: ['Avvia', false], cancel: null, bar: null });
    assert.deepEqual(backEnd.calls, ['get_managed_models']);
  });
  await t.test('an install ending during a request does not activate', async () => {
    const backEnd = fakeBackEnd();
    const { doc, ctx, look, q } = await modelsPage({ backEnd });
    doc.getElementById('addModel').click();
    await until(() => look().main !== null, 'the check');
    q('.model-install-button').click();
    await until(() => backEnd.install !== null, 'the install call');
    ctx.state.update({ request: { ...ctx.state.request, phase: 'generating', requestId: 'req-1' } });
    backEnd.record = { id: MANAGED, filePresent: true, installed: true };
    backEnd.install.resolve(null);
    await until(() => !look().main?.[1], 'the end of the installation');
    assert.deepEqual(look(), { status: 'Modello installato. Termina la richiesta AI e premi Avvia.', main: ['Avvia', false], cancel: null, bar: null });
    assert.equal(backEnd.calls.includes('get_managed_runtime_status'), false);
  });
  await t.test('an install whose file still fails its check', async () => {
    const backEnd = fakeBackEnd();
    const { doc, look, q } = await modelsPage({ backEnd });
    doc.getElementById('addModel').click();
    await until(() => look().main !== null, 'the check');
    q('.model-install-button').click();
    await until(() => backEnd.install !== null, 'the install call');
    backEnd.record = { id: MANAGED, filePresent: true, installed: false };
    backEnd.install.resolve(null);
    await until(() => look().main?.[0] === 'Riprova installazione', 'the end');
    assert.equal(look().status, 'Installazione non completata: Verifica del modello installato non riuscita');
  });
  await t.test('a start under way: "Avvio non riuscito" and "Riprova avvio"; nothing stopped, the address kept', async () => {
    const backEnd = fakeBackEnd({ record: { id: MANAGED, filePresent: true, installed: true } });
    backEnd.bridge.getManagedRuntimeStatus = async () => {
      backEnd.calls.push('get_managed_runtime_status');
      return { status: 'starting', endpoint: 'http://127.0.0.1:18080', pid: 9 };
    };
    const { doc, look, q, runtime } = await modelsPage({ backEnd });
    doc.getElementById('addModel').click();
    await until(() => look().main?.[0] === 'Avvia', 'the check');
    q('.model-install-button').click();
    await until(() => look().main?.[0] === 'Riprova avvio', 'the failed start');
    assert.deepEqual(look(), { status: 'Avvio non riuscito: Motore già in fase di avvio', main: ['Riprova avvio', false], cancel: null, bar: null });
    assert.deepEqual(backEnd.calls, ['get_managed_models', 'get_managed_runtime_status']);
    assert.equal(runtime.adapter.getEndpoint(), 'http://127.0.0.1:8080');
  });
});
