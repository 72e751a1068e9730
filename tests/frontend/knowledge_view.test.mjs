// The knowledge sources in a jsdom page with the real Document Store and a fake bridge: the two
// lists, the dialog's choosing and adding, refreshing, switching, removing and the refusals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { boot } from '../../frontend/src/boot.js';
import { createKnowledgeView } from '../../frontend/src/knowledge/view.js';
import { createRetrievalFeature } from '../../frontend/src/retrieval/feature.js';
import { STORAGE_KEYS } from '../../frontend/src/persistence/stores.js';
import { isDialogVisible } from '../../frontend/src/ui/modals.js';
import { MemoryStorage } from './persistence_fakes.mjs';
import { pageContext, pageFeatures, tick, until } from './page_dom.mjs';

const NOW = 1_765_000_000_000;
const stored = (id, extra = {}) => ({
  id, name: `Fonte ${id}`, path: `/dati/${id}`, scope: 'recursive', status: 'ready', files: 0, active: true,
  updatedAt: NOW - 1000, lastIndexedAt: null, errorCode: null, sourceToken: `@Fonte_${id.replace('-', '_')}`, ...extra,
});
const txt = (path, text) => ({ path, relativePath: path.split('/').pop(), name: path.split('/').pop(), text });

// The bridge's scan answers from `scans` (folder path → {files, errors} or an Error, or a
// function returning either); the recovery answers [] unless `records` says otherwise.
function fakeBridge(scans, { picked = '/home/anna/Archivio Locale/', pickError = null } = {}) {
  const calls = [];
  return {
    calls,
    isNative: () => true,
    getOS: async () => 'linux',
    async selectKnowledgeFolder(options) {
      calls.push(['pick', options]);
      if (pickError) throw pickError;
      return picked;
    },
    async readKnowledgeFiles(path, options) {
      calls.push(['scan', path, options.recursive]);
      const answer = typeof scans[path] === 'function' ? await scans[path]() : scans[path];
      if (answer instanceof Error) throw answer;
      return answer ?? { files: [], errors: [] };
    },
    async recoverRegisteredDocxForKnowledge() {
      return [];
    },
  };
}

async function knowledgePage({ knowledge = [], scans = {}, bridgeOptions, confirmAnswers = [], random = [], Storage = MemoryStorage } = {}) {
  const storage = new Storage({ [STORAGE_KEYS.knowledge]: JSON.stringify(knowledge) });
  const page = pageContext({ storage, confirmAnswers });
  const { ctx } = page;
  const toasts = [];
  // `active`: the runtime activation runs; `phase`: a request runs.
  const busy = {
    set active(on) {
      ctx.state.runtimeActivationInProgress = on;
    },
    set phase(on) {
      ctx.state.request = { ...ctx.state.request, phase: on ? 'generating' : 'idle' };
    },
  };
  const calls = [];
  const draws = [...random];
  ctx.now = () => NOW;
  ctx.random = () => (draws.length > 0 ? draws.shift() : 0.75);
  ctx.toast = (text) => toasts.push(text);
  ctx.bridge = fakeBridge(scans, bridgeOptions);
  // The Inspector's sources and the composer's registry views follow the announced knowledge.
  ctx.state.subscribe(['knowledge'], () => calls.push('renderActiveSources', 'refreshRegistryViews'));
  const documentStore = createRetrievalFeature(ctx);
  const view = createKnowledgeView(ctx, { documentStore });
  await boot(ctx, pageFeatures(ctx, { knowledge: view }));
  const saved = () => JSON.parse(storage.getItem(STORAGE_KEYS.knowledge) ?? '[]');
  return { ...page, toasts, busy, calls, saved, storage, el: ctx.el, documentStore, view };
}

const click = (element) => element.dispatchEvent(new element.ownerDocument.defaultView.MouseEvent('click', { bubbles: true }));
const texts = (root, selector) => [...root.querySelectorAll(selector)].map((node) => node.textContent);
const item = (el, id) => el.knowledgeList.querySelector(`.knowledge-item[data-id="${id}"]`);
const buttonOf = (el, id, title) => item(el, id).querySelector(`button[title="${title}"]`);

const sourceIn = (page, id) => page.ctx.state.knowledge.find((source) => source.id === id);

test('the sidebar and the dialog list every source with its status, count and buttons', async () => {
  const page = await knowledgePage({
    knowledge: [stored('k-1', { name: '<b>Contratti</b>', files: 4 }), stored('k-2', { active: false, status: 'error', files: 0 })],
  });
  const { el } = page;
  assert.equal(el.knowledgeEmpty.hidden, true);
  assert.deepEqual([...el.knowledgeList.children].map((node) => [node.className, node.dataset.id]), [
    ['knowledge-item', 'k-1'], ['knowledge-item inactive', 'k-2'],
  ]);
  const off = item(el, 'k-2');
  assert.equal(off.querySelector('.knowledge-status').className, 'knowledge-status error');
  assert.equal(off.querySelector('.knowledge-status').getAttribute('aria-label'), 'Errore');
  assert.equal(off.querySelector('.knowledge-meta').textContent, 'Errore · 0 file');
  assert.deepEqual([...off.querySelectorAll('button')].map((b) => [b.textContent, b.title, b.getAttribute('aria-label')]), [
    ['↻', 'Aggiorna', 'Aggiorna Fonte k-2'], ['+', 'Attiva', 'Attiva Fonte k-2'], ['×', 'Rimuovi', 'Rimuovi Fonte k-2'],
  ]);
  await until(() => page.saved()[0].status === 'empty', 'the silent start-up refresh, saved');
  const on = item(el, 'k-1');
  assert.equal(on.querySelector('.knowledge-name').textContent, '<b>Contratti</b>');
  assert.equal(on.querySelector('.knowledge-meta').textContent, 'Vuoto · 0 file');
  assert.equal(buttonOf(el, 'k-1', 'Disattiva').textContent, '\u2212');
  assert.deepEqual(texts(el.knowledgeModalList, '.knowledge-modal-item strong'), ['<b>Contratti</b>', 'Fonte k-2']);
  assert.deepEqual(texts(el.knowledgeModalList, '.knowledge-modal-meta'), ['/dati/k-1 · 0 file · Vuoto', '/dati/k-2 · 0 file · Errore']);
  assert.deepEqual(texts(el.knowledgeModalList, '.knowledge-modal-item:first-child button'), ['Aggiorna', 'Rimuovi']);
  assert.equal(el.knowledgeModalList.querySelector('.status-dot').className, 'status-dot empty');
  assert.deepEqual(page.toasts, [], 'the start-up refresh is silent');
  assert.ok(page.calls.includes('renderActiveSources') && page.calls.includes('refreshRegistryViews'));
  assert.deepEqual(page.ctx.bridge.calls.filter((call) => call[0] === 'scan'), [['scan', '/dati/k-1', true]], 'a source that is off is not refreshed');
});

test('without a source only the empty hint shows', async () => {
  const { el } = await knowledgePage();
  assert.equal(el.knowledgeEmpty.hidden, false);
  assert.equal(el.knowledgeList.children.length, 0);
  assert.equal(el.knowledgeEmpty.textContent.replace(/\s+/g, ' ').trim(), 'Nessuna cartella collegata. Aggiungi una cartella per iniziare.');
});

test('a folder chosen through the dialog is added under a unique token and indexed', async () => {
  const existing = stored('k-1', { name: 'Archivio Locale', sourceToken: '@Archivio_Locale', active: false });
  const clash = stored('k-2', { name: 'Altro', sourceToken: '@Archivio_Locale_i', active: false });
  const page = await knowledgePage({
    knowledge: [existing, clash],
    scans: { '/home/anna/Archivio Locale/': { files: [txt('/home/anna/Archivio Locale/a.txt', 'alfa')], errors: [] } },
    random: [0.1, 0.5, 0.25],
  });
  const { el } = page;
  click(el.addKnowledgeBtn);
  await until(() => page.win.document.activeElement === el.folderName, 'the focus on the name field');
  el.folderScope.value = 'flat';
  click(el.chooseKnowledgeFolder);
  await until(() => el.folderPath.value !== '', 'the picked folder');
  assert.deepEqual(page.ctx.bridge.calls[0], ['pick', { recursive: false }]);
  assert.equal(el.folderName.value, 'Archivio Locale');
  click(el.confirmKnowledge);
  await until(() => page.toasts.includes('Indicizzati 1 file'), 'the indexing of the new source');
  const [added] = page.saved();
  assert.deepEqual({ ...added, id: added.id.replace(/-[0-9a-z]+$/, '') }, {
    id: `k-${NOW}`, name: 'Archivio Locale', path: '/home/anna/Archivio Locale/', scope: 'flat', status: 'ready', files: 1,
    active: true, updatedAt: NOW, lastIndexedAt: NOW, errorCode: null, sourceToken: '@Archivio_Locale_9',
  });
  assert.deepEqual(page.toasts, ['Indicizzazione in corso…', 'Indicizzati 1 file']);
  assert.deepEqual([el.folderName.value, el.folderPath.value, el.folderScope.value], ['', '', 'flat']);
  assert.equal(el.knowledgeList.firstElementChild.dataset.id, added.id);
  assert.equal(page.documentStore.listBySource(added.id).length, 1);
});

test('choosing and adding: a blank form, a cancelled or failed dialog, a name already typed', async () => {
  const rows = [
    { why: 'nothing chosen', choose: false, toasts: ['Seleziona una cartella e assegna un nome'] },
    { why: 'a cancelled dialog', picked: null, choose: true, path: '', toasts: ['Seleziona una cartella e assegna un nome'] },
    { why: 'an array reply', picked: ['/a', '/b'], choose: true, path: '', toasts: ['Seleziona una cartella e assegna un nome'] },
    { why: 'no desktop dialog', pickError: new Error('solo desktop'), choose: true, path: '', toasts: ["Selezione cartella disponibile nell'app desktop", 'Seleziona una cartella e assegna un nome'], log: 'Errore selezione cartella:' },
  ];
  for (const row of rows) {
    const page = await knowledgePage({ bridgeOptions: { picked: row.picked, pickError: row.pickError } });
    if (row.choose) {
      click(page.el.chooseKnowledgeFolder);
      await until(() => page.ctx.bridge.calls.length > 0 && (row.pickError ? page.toasts.length > 0 : true), 'the dialog');
      await new Promise((resolve) => setImmediate(resolve));
    }
    assert.equal(page.el.folderPath.value, row.path ?? '', row.why);
    click(page.el.confirmKnowledge);
    await until(() => page.toasts.length === row.toasts.length, row.why);
    assert.deepEqual(page.toasts, row.toasts, row.why);
    assert.deepEqual(page.saved(), [], row.why);
    if (row.log) assert.ok(page.log.lines.some((line) => line[0] === row.log && line[1].message === 'solo desktop'), row.why);
  }
  const named = await knowledgePage({ bridgeOptions: { picked: 'C:\\Dati\\Contratti\\' } });
  named.el.folderName.value = 'Il mio nome';
  click(named.el.chooseKnowledgeFolder);
  await until(() => named.el.folderPath.value !== '', 'the picked folder');
  assert.equal(named.el.folderName.value, 'Il mio nome');
  assert.equal(named.el.folderPath.value, 'C:\\Dati\\Contratti\\');
});

test('a refresh records its outcome and shows its notice', async () => {
  const docxError = { files: [txt('/dati/k-1/a.txt', 'alfa')], errors: [{ name: 'rotto.docx', format: 'DOCX', message: 'zip' }] };
  const rows = [
    { why: 'only empty files', scan: { files: [txt('/dati/k-1/a.txt', ''), txt('/dati/k-1/b.md', ' \n')], errors: [] }, status: 'empty', files: 0, errorCode: null, toast: 'Nessun file TXT/Markdown trovato' },
    { why: 'an unreadable text file', scan: { files: [txt('/dati/k-1/a.txt', 'alfa')], errors: [{ name: 'b.txt', message: 'denied' }] }, status: 'ready', files: 1, errorCode: 'PARTIAL_READ_ERROR', toast: 'Indicizzati 1 file · alcuni file non leggibili' },
    { why: 'a DOCX that cannot be imported, nothing held', scan: docxError, status: 'error', files: 0, errorCode: 'INDEXING_ERROR', toast: 'Indicizzazione non riuscita', log: 'Importazione DOCX incompleta: indice precedente conservato' },
  ];
  for (const row of rows) {
    const page = await knowledgePage({ knowledge: [stored('k-1', { active: false })], scans: { '/dati/k-1': row.scan } });
    click(buttonOf(page.el, 'k-1', 'Aggiorna'));
    await until(() => page.toasts.length === 2, row.why);
    assert.deepEqual(page.toasts, ['Indicizzazione in corso…', row.toast], row.why);
    const [saved] = page.saved();
    assert.deepEqual([saved.status, saved.files, saved.errorCode], [row.status, row.files, row.errorCode], row.why);
    if (row.log) assert.ok(page.log.lines.some((line) => line[0] === 'Errore indicizzazione Knowledge:' && line[1].message === row.log), row.why);
  }
});

test('a DOCX error fails the start-up refresh with 0 files and later keeps the previous index', async () => {
  const good = { files: [txt('/dati/k-1/a.txt', 'alfa'), txt('/dati/k-1/b.txt', 'beta')], errors: [] };
  const broken = { files: good.files, errors: [{ name: 'rotto.docx', format: 'DOCX', message: 'zip' }] };
  let answer = broken;
  const page = await knowledgePage({ knowledge: [stored('k-1', { files: 2 })], scans: { '/dati/k-1': () => answer } });
  await until(() => page.saved()[0].errorCode === 'INDEXING_ERROR', 'the start-up refresh, saved');
  assert.deepEqual([page.saved()[0].status, page.saved()[0].files, page.saved()[0].lastIndexedAt], ['error', 0, null]);
  assert.deepEqual(page.toasts, []);
  answer = good;
  click(buttonOf(page.el, 'k-1', 'Aggiorna'));
  await until(() => page.toasts.length === 2, 'a refresh that works');
  assert.deepEqual(page.toasts, ['Indicizzazione in corso…', 'Indicizzati 2 file']);
  answer = broken;
  click(buttonOf(page.el, 'k-1', 'Aggiorna'));
  await until(() => page.toasts.length === 4, 'a refresh that fails');
  assert.equal(page.toasts[3], 'Aggiornamento non riuscito · indice precedente conservato');
  assert.deepEqual([page.saved()[0].status, page.saved()[0].files, page.saved()[0].errorCode, page.saved()[0].lastIndexedAt], ['ready', 2, 'INDEXING_ERROR', NOW]);
  assert.equal(item(page.el, 'k-1').querySelector('.knowledge-meta').textContent, 'Pronto · 2 file');
  assert.equal(page.documentStore.listBySource('k-1').length, 2);
});

test('switching a source off keeps its documents, switching it on refreshes it silently', async () => {
  const page = await knowledgePage({ knowledge: [stored('k-1')], scans: { '/dati/k-1': { files: [txt('/dati/k-1/a.txt', 'alfa')], errors: [] } } });
  await until(() => sourceIn(page, 'k-1').status === 'ready', 'the start-up refresh');
  click(buttonOf(page.el, 'k-1', 'Disattiva'));
  await until(() => page.toasts.length === 1, 'switching off');
  assert.deepEqual(page.toasts, ['Cartella disattivata']);
  assert.equal(page.saved()[0].active, false);
  assert.equal(item(page.el, 'k-1').className, 'knowledge-item inactive');
  assert.equal(page.documentStore.listBySource('k-1').length, 1);
  const scansBefore = page.ctx.bridge.calls.length;
  click(buttonOf(page.el, 'k-1', 'Attiva'));
  await until(() => page.ctx.bridge.calls.length > scansBefore && sourceIn(page, 'k-1').status === 'ready', 'the refresh after switching on');
  assert.deepEqual(page.toasts, ['Cartella disattivata', 'Cartella attivata · aggiornamento indice']);
  assert.equal(page.saved()[0].active, true);
});

test('while a request runs the actions are refused, and removing asks nothing', async () => {
  const page = await knowledgePage({ knowledge: [stored('k-1', { active: false })], confirmAnswers: [true] });
  page.busy.phase = true;
  for (const [title, notice] of [['Aggiorna', 'Interrompi la richiesta prima di aggiornare Knowledge'], ['Attiva', 'Interrompi la richiesta prima di modificare Knowledge'], ['Rimuovi', 'Interrompi la richiesta prima di rimuovere Knowledge']]) {
    page.toasts.length = 0;
    click(buttonOf(page.el, 'k-1', title));
    await until(() => page.toasts.length === 1, title);
    assert.deepEqual(page.toasts, [notice], title);
  }
  assert.deepEqual(page.questions, []);
  page.busy.phase = false;
  page.busy.active = true;
  for (const button of [page.el.chooseKnowledgeFolder, page.el.confirmKnowledge]) {
    page.toasts.length = 0;
    click(button);
    await until(() => page.toasts.length === 1, button.id);
    assert.deepEqual(page.toasts, ['Interrompi la richiesta prima di modificare Knowledge'], button.id);
  }
  assert.deepEqual(page.ctx.bridge.calls, []);
  assert.deepEqual(page.saved().map((source) => [source.id, source.status]), [['k-1', 'ready']]);
});

test('removing asks first, then drops the source, its token among the favourites and its documents', async () => {
  const page = await knowledgePage({ knowledge: [stored('k-1')], scans: { '/dati/k-1': { files: [txt('/dati/k-1/a.txt', 'alfa')], errors: [] } }, confirmAnswers: [false, true] });
  await until(() => sourceIn(page, 'k-1').status === 'ready', 'the start-up refresh');
  page.ctx.state.favoriteToolIds.add('@Fonte_k_1');
  click(buttonOf(page.el, 'k-1', 'Rimuovi'));
  await until(() => page.questions.length === 1, 'the question');
  assert.deepEqual(page.questions, ['Rimuovere la cartella “Fonte k-1”?']);
  assert.equal(page.saved().length, 1, 'declining keeps the source');
  click(buttonOf(page.el, 'k-1', 'Rimuovi'));
  await until(() => page.toasts.includes('Cartella rimossa'), 'the removal');
  assert.deepEqual(page.saved(), []);
  assert.equal(page.ctx.state.favoriteToolIds.has('@Fonte_k_1'), false);
  assert.equal(JSON.parse(page.storage.getItem(STORAGE_KEYS.favorites)).includes('@Fonte_k_1'), false);
  assert.deepEqual(page.documentStore.listBySource('k-1'), []);
  assert.equal(page.el.knowledgeEmpty.hidden, false);
});

test("the dialog list's \"Aggiorna\" and \"Rimuovi\" act on their own source", async () => {
  const page = await knowledgePage({
    knowledge: [stored('k-1', { active: false, files: 5 }), stored('k-2', { active: false })],
    scans: { '/dati/k-2': { files: [txt('/dati/k-2/a.txt', 'alfa'), txt('/dati/k-2/b.md', 'beta')], errors: [] } },
    confirmAnswers: [false, true],
  });
  const { el } = page;
  click(el.addKnowledgeBtn);
  assert.equal(isDialogVisible(el.knowledgeModal), true);
  const modalButton = (id, text) =>
    [...el.knowledgeModalList.querySelectorAll(`.knowledge-modal-item[data-id="${id}"] button`)].find((b) => b.textContent === text);
  assert.equal(modalButton('k-2', 'Rimuovi').className, 'danger');

  click(modalButton('k-2', 'Aggiorna'));
  await until(() => page.toasts.length === 2, 'the refresh from the dialog');
  assert.deepEqual(page.toasts, ['Indicizzazione in corso…', 'Indicizzati 2 file']);
  assert.deepEqual(page.ctx.bridge.calls, [['scan', '/dati/k-2', true]]);
  assert.deepEqual(texts(el.knowledgeModalList, '.knowledge-modal-meta'), ['/dati/k-1 · 5 file · Pronto', '/dati/k-2 · 2 file · Pronto']);
  assert.equal(item(el, 'k-2').querySelector('.knowledge-meta').textContent, 'Pronto · 2 file');

  click(modalButton('k-2', 'Rimuovi'));
  await until(() => page.questions.length === 1, 'the question');
  assert.deepEqual(page.questions, ['Rimuovere la cartella “Fonte k-2”?']);
  assert.equal(page.saved().length, 2, 'declining keeps the source');
  click(modalButton('k-2', 'Rimuovi'));
  await until(() => page.toasts.includes('Cartella rimossa'), 'the removal from the dialog');
  assert.deepEqual(page.questions, ['Rimuovere la cartella “Fonte k-2”?', 'Rimuovere la cartella “Fonte k-2”?']);
  assert.deepEqual(page.saved().map((source) => source.id), ['k-1']);
  assert.deepEqual(texts(el.knowledgeModalList, '.knowledge-modal-item strong'), ['Fonte k-1']);
  assert.deepEqual([...el.knowledgeList.children].map((node) => node.dataset.id), ['k-1']);
  assert.deepEqual(page.documentStore.listBySource('k-2'), []);
  assert.equal(isDialogVisible(el.knowledgeModal), true, 'the dialog stays open');
});

test('a source removed while its refresh runs leaves no documents and no record behind', async () => {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let scans = 0;
  const page = await knowledgePage({
    knowledge: [stored('k-1', { active: false })],
    scans: { '/dati/k-1': async () => { scans += 1; await held; return { files: [txt('/dati/k-1/a.txt', 'alfa')], errors: [] }; } },
    confirmAnswers: [true],
  });
  // The refresh "Aggiorna" starts, held until its documents can go to the store.
  const refreshing = page.view.refreshSource('k-1');
  await until(() => scans === 1, 'the scan');
  click(buttonOf(page.el, 'k-1', 'Rimuovi'));
  await until(() => page.toasts.includes('Cartella rimossa'), 'the removal');
  release();
  await refreshing;
  assert.deepEqual(page.toasts, ['Indicizzazione in corso…', 'Cartella rimossa']);
  assert.deepEqual(page.saved(), []);
  assert.deepEqual(page.ctx.state.knowledge, []);
  assert.deepEqual(page.documentStore.listBySource('k-1'), []);
});

// A storage that refuses every write once `full` is set, as the web view's does at its quota.
class FullStorage extends MemoryStorage {
  setItem(key, value) {
    if (this.full) throw new DOMException('quota exceeded', 'QuotaExceededError');
    super.setItem(key, value);
  }
}

test('a knowledge change whose save fails ends on the failure notice, and a restart shows the list saved before', async (t) => {
  const scans = {
    '/dati/k-1': { files: [txt('/dati/k-1/a.txt', 'alfa')], errors: [] },
    '/home/anna/Archivio Locale/': { files: [txt('/home/anna/Archivio Locale/a.txt', 'alfa')], errors: [] },
  };
  const rows = [
    {
      name: 'adding a folder',
      act: async (page) => {
        click(page.el.addKnowledgeBtn);
        click(page.el.chooseKnowledgeFolder);
        await until(() => page.el.folderPath.value !== '', 'the picked folder');
        click(page.el.confirmKnowledge);
        await until(() => page.ctx.state.knowledge.length === 2 && page.ctx.state.knowledge[0].status === 'ready', 'the indexing of the new source');
      },
      success: ['Indicizzazione in corso…', 'Indicizzati 1 file'],
    },
    {
      name: 'refreshing',
      act: async (page) => {
        const scans = page.ctx.bridge.calls.length;
        click(buttonOf(page.el, 'k-1', 'Aggiorna'));
        await until(() => page.ctx.bridge.calls.length > scans && page.ctx.state.knowledge[0].status === 'ready', 'the refresh');
      },
      success: ['Indicizzazione in corso…', 'Indicizzati 1 file'],
    },
    {
      name: 'switching off',
      act: async (page) => {
        click(buttonOf(page.el, 'k-1', 'Disattiva'));
        await until(() => page.ctx.state.knowledge[0].active === false, 'the switch');
      },
      success: ['Cartella disattivata'],
    },
    {
      name: 'removing',
      confirm: [true],
      act: async (page) => {
        click(buttonOf(page.el, 'k-1', 'Rimuovi'));
        await until(() => page.ctx.state.knowledge.length === 0, 'the removal');
      },
      success: ['Cartella rimossa'],
    },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const page = await knowledgePage({ knowledge: [stored('k-1')], scans, Storage: FullStorage, confirmAnswers: row.confirm ?? [] });
      await until(() => page.saved()[0].status === 'ready', 'the start-up refresh, saved');
      const before = page.storage.getItem(STORAGE_KEYS.knowledge);
      page.storage.full = true;
      page.toasts.length = 0;
      await row.act(page);
      // The store's own notice, then one more task for whatever the change would say after it.
      await until(() => page.el.toast.textContent === 'Errore salvataggio conoscenza', 'the failure notice');
      await tick();
      assert.equal(page.el.toast.textContent, 'Errore salvataggio conoscenza');
      for (const text of row.success) assert.equal(page.toasts.includes(text), false, `no "${text}" after the failed save`);
      assert.equal(page.storage.getItem(STORAGE_KEYS.knowledge), before, 'a restart shows the list saved before');
    });
  }
});

test('the start-up refreshes of many sources gather their saves and redraws', async () => {
  const knowledge = Array.from({ length: 40 }, (_, i) => stored(`k-${i}`));
  const page = await knowledgePage({ knowledge });
  await until(() => page.saved().every((source) => source.status === 'empty'), 'every start-up refresh, saved');
  const writes = page.storage.writes.filter((key) => key === STORAGE_KEYS.knowledge).length;
  const draws = page.calls.filter((call) => call === 'renderActiveSources').length;
  // The start-up rewrite, then one save for the sources going "indexing" and one for their
  // outcomes (one more if the outcomes straddle a gathering): not two for each of the 40.
  assert.ok(writes <= 4, `${writes} writes of the list`);
  assert.ok(draws <= 4, `${draws} redraws of the list`);
});

test('a refresh starts its scan without idling for the gathering of saves', async () => {
  const page = await knowledgePage({ knowledge: [stored('k-1')] });
  await until(() => page.saved()[0].status === 'empty', 'the start-up refresh, saved');
  // The delays of the timers that fired from the click until the scan began.
  const fired = [];
  let firedBeforeScan = null;
  const realSetTimeout = globalThis.setTimeout;
  globalThis.setTimeout = (fn, ms, ...rest) => realSetTimeout(() => {
    fired.push(ms ?? 0);
    fn(...rest);
  }, ms);
  const { bridge } = page.ctx;
  const scan = bridge.readKnowledgeFiles;
  bridge.readKnowledgeFiles = (...args) => {
    firedBeforeScan ??= [...fired];
    return scan.apply(bridge, args);
  };
  try {
    click(buttonOf(page.el, 'k-1', 'Aggiorna'));
    await until(() => firedBeforeScan !== null, 'the scan of the refresh');
  } finally {
    globalThis.setTimeout = realSetTimeout;
  }
  // `until` polls every 1 ms; the page waits for nothing longer than the next task.
  assert.deepEqual(firedBeforeScan.filter((ms) => ms > 1), []);
  await until(() => page.toasts.includes('Nessun file TXT/Markdown trovato'), 'the outcome');
});

test('a change of one source redraws its own items only, and the lists stay in the sources\' order', async () => {
  const page = await knowledgePage({
    knowledge: ['k-1', 'k-2', 'k-3'].map((id) => stored(id)),
    scans: { '/dati/k-2': { files: [txt('/dati/k-2/a.txt', 'alfa'), txt('/dati/k-2/b.txt', 'beta')], errors: [] } },
  });
  const { el } = page;
  const metas = () => texts(el.knowledgeList, '.knowledge-meta');
  await until(() => metas().join() === 'Vuoto · 0 file,Pronto · 2 file,Vuoto · 0 file', 'the start-up refreshes, drawn');
  // Which items the switch touches: the item of each changed node, in both lists.
  const touched = new Set();
  const observer = new page.win.MutationObserver((records) => {
    for (const record of records) {
      const node = record.target.nodeType === 1 ? record.target : record.target.parentElement;
      touched.add(node.closest('[data-id]')?.dataset.id ?? node.id);
    }
  });
  for (const list of [el.knowledgeList, el.knowledgeModalList]) observer.observe(list, { subtree: true, childList: true, attributes: true, characterData: true });
  click(buttonOf(el, 'k-2', 'Disattiva'));
  await until(() => item(el, 'k-2').className === 'knowledge-item inactive', 'the switch, drawn');
  await tick();
  observer.disconnect();
  assert.deepEqual([...touched], ['k-2']);
  assert.deepEqual(metas(), ['Vuoto · 0 file', 'Pronto · 2 file', 'Vuoto · 0 file']);
  assert.deepEqual([buttonOf(el, 'k-2', 'Attiva').textContent, buttonOf(el, 'k-2', 'Attiva').getAttribute('aria-label')], ['+', 'Attiva Fonte k-2']);
  // A removal and a reordering leave the lists equal to lists drawn afresh.
  page.ctx.state.knowledge = [page.ctx.state.knowledge[2], page.ctx.state.knowledge[0]];
  page.ctx.state.announce('knowledge');
  const drawn = { side: el.knowledgeList.innerHTML, modal: el.knowledgeModalList.innerHTML };
  const fresh = await knowledgePage({ knowledge: page.ctx.state.knowledge.map((source) => ({ ...source, active: false })) });
  fresh.ctx.state.knowledge = page.ctx.state.knowledge;
  fresh.ctx.state.announce('knowledge');
  assert.deepEqual(drawn, { side: fresh.el.knowledgeList.innerHTML, modal: fresh.el.knowledgeModalList.innerHTML });
  assert.deepEqual(texts(fresh.el.knowledgeModalList, 'strong'), ['Fonte k-3', 'Fonte k-1']);
});

test('removing the first source takes its items out and moves none of the others', async () => {
  const ids = ['k-1', 'k-2', 'k-3', 'k-4'];
  const page = await knowledgePage({ knowledge: ids.map((id) => stored(id, { active: false })), confirmAnswers: [true] });
  const { el } = page;
  const before = ids.slice(1).map((id) => item(el, id));
  // The items each list takes out and puts in (a move is both).
  const changes = [];
  const observer = new page.win.MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.removedNodes) changes.push(`${record.target.id} -${node.dataset.id}`);
      for (const node of record.addedNodes) changes.push(`${record.target.id} +${node.dataset.id}`);
    }
  });
  for (const list of [el.knowledgeList, el.knowledgeModalList]) observer.observe(list, { childList: true });
  click(buttonOf(el, 'k-1', 'Rimuovi'));
  await until(() => page.toasts.includes('Cartella rimossa'), 'the removal');
  await tick();
  observer.disconnect();
  assert.deepEqual(changes, ['knowledgeList -k-1', 'knowledgeModalList -k-1']);
  assert.deepEqual(ids.slice(1).map((id) => item(el, id)), before);
});

test('the start-up refreshes of many sources index four at a time, every source showing "In corso" until its own ends', async () => {
  const ids = Array.from({ length: 10 }, (_, i) => `k-${i}`);
  let inFlight = 0;
  let most = 0;
  const opens = [];
  const scans = Object.fromEntries(ids.map((id) => [`/dati/${id}`, async () => {
    inFlight += 1;
    most = Math.max(most, inFlight);
    await new Promise((resolve) => opens.push(resolve));
    inFlight -= 1;
    return { files: [txt(`/dati/${id}/a.txt`, `testo ${id}`)], errors: [] };
  }]));
  const page = await knowledgePage({ knowledge: ids.map((id) => stored(id)), scans });
  const metas = () => texts(page.el.knowledgeList, '.knowledge-meta');
  await until(() => opens.length === 4 && metas().every((meta) => meta === 'In corso · 0 file'), 'four scans, every source in progress');
  // One scan ends: the next source's scan begins, and only the ended source is ready.
  opens[0]();
  await until(() => opens.length === 5 && metas()[0] === 'Pronto · 1 file', 'the next scan and the first outcome');
  assert.deepEqual(metas().slice(1), ids.slice(1).map(() => 'In corso · 0 file'));
  for (let released = 1; released < ids.length; released += 1) {
    await until(() => opens.length > released, `scan ${released + 1}`);
    opens[released]();
  }
  await until(() => metas().every((meta) => meta === 'Pronto · 1 file'), 'every source ready');
  assert.equal(most, 4);
  assert.deepEqual(page.ctx.bridge.calls.filter(([kind]) => kind === 'scan').map(([, path]) => path), ids.map((id) => `/dati/${id}`));
});
