// The beta diagnostics in the page (jsdom): the block refreshed when the settings dialog opens and
// on "Aggiorna", the runtime probe's failure in the ring, copying through the clipboard or the
// hidden text area, and the messages of the failures.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { boot } from '../../frontend/src/boot.js';
import { createRuntimeConfig } from '../../frontend/src/runtime/config.js';
import { createRuntimeFeature } from '../../frontend/src/runtime/feature.js';
import { createDiagnosticsView } from '../../frontend/src/diagnostics/view.js';
import { FakeClock, fakeFetch, settle, settleUntil as until } from './runtime_support.mjs';
import { pageContext, pageFeatures } from './page_dom.mjs';

const GIB = 1024 * 1024 * 1024;
const SYSTEM = {
  os: 'linux', osVersion: '6.1.0', architecture: 'x86_64', totalMemory: 32 * GIB, availableMemory: 6 * GIB,
  memoryEstimated: false, cpuModel: 'Test CPU 9000', cpuCount: 8,
};

// A page whose inference server refuses every connection, so the boot's probe records one error.
async function diagnosticsPage({ getSystemInfo = async () => SYSTEM } = {}) {
  const page = pageContext();
  page.ctx.bridge.getSystemInfo = getSystemInfo;
  const refused = () => {
    throw new TypeError('error sending request: Connection refused (os error 111)');
  };
  const server = fakeFetch({ '/health': refused, '/v1/models': refused });
  const config = createRuntimeConfig();
  const diagnostics = createDiagnosticsView(page.ctx, { runtimeConfig: config });
  const runtime = createRuntimeFeature(page.ctx, { config, diagnostics, runtimeFetch: server.runtimeFetch, timers: new FakeClock() });
  await boot(page.ctx, pageFeatures(page.ctx, { runtime, diagnostics }));
  const doc = page.win.document;
  const block = doc.getElementById('betaDiagnosticsText');
  const toast = doc.getElementById('toast');
  const click = (id) => doc.getElementById(id).dispatchEvent(new page.win.MouseEvent('click', { bubbles: true }));
  return { ...page, doc, block, toast, click };
}

test('opening the settings fills the block with the report and the probe failure, "Aggiorna" reads it again', async () => {
  let calls = 0;
  const page = await diagnosticsPage({ getSystemInfo: async () => { calls += 1; return SYSTEM; } });
  assert.equal(page.block.textContent, 'Diagnostica non ancora raccolta.');
  page.click('settingsBtn');
  assert.equal(page.block.textContent, 'Raccolta diagnostica…');
  await until(() => page.block.textContent.startsWith('Velt'), 'the report');
  const lines = page.block.textContent.split('\n');
  assert.deepEqual(lines.slice(0, 10), [
    'Velt 0.9.9-beta.1 BETA',
    'OS: linux 6.1.0',
    'Architettura: x86_64',
    'RAM totale: 32.0 GiB',
    'RAM disponibile: 6.00 GiB',
    'CPU: Test CPU 9000 · 8 logical CPU',
    'Runtime: llama',
    'Endpoint: http://127.0.0.1:8080',
    'Stato runtime: offline',
    'Modello: Runtime non disponibile',
  ]);
  assert.equal(lines[12], 'Context window configurata: 4096');
  assert.deepEqual(lines.slice(17), [
    'Errori runtime recenti:',
    '2023-11-14T22:13:20.000Z · RUNTIME_OFFLINE · Runtime locale non raggiungibile',
  ]);
  assert.equal(calls, 1);
  page.click('refreshDiagnostics');
  await until(() => calls === 2 && page.block.textContent.startsWith('Velt'), 'the second report');
});

test('copying writes the report to the clipboard and says so', async () => {
  const page = await diagnosticsPage();
  const written = [];
  Object.defineProperty(page.win.navigator, 'clipboard', { value: { writeText: async (text) => { written.push(text); } }, configurable: true });
  page.click('copyDiagnostics');
  await until(() => page.toast.textContent === 'Diagnostica copiata', 'the copy');
  assert.equal(written.length, 1);
  assert.equal(written[0], page.block.textContent);
  assert.match(written[0], /^Velt 0\.9\.9-beta\.1 BETA\n/);
});

// A clipboard that offers an item write besides the text write, as WebKitGTK's does, and its
// ClipboardItem: each write records its items at the moment it is called.
function itemClipboard(page, { refuse = null } = {}) {
  const writes = [];
  const texts = [];
  page.win.ClipboardItem = class ClipboardItem {
    constructor(items) {
      this.items = items;
    }
  };
  const clipboard = {
    async write(items) {
      writes.push(items);
      const blob = await items[0].items['text/plain'];
      if (refuse) throw refuse;
      texts.push(await blob.text());
    },
    writeText: async () => assert.fail('the text write waits past the click'),
  };
  Object.defineProperty(page.win.navigator, 'clipboard', { value: clipboard, configurable: true });
  return { writes, texts };
}

test('the clipboard write begins inside the click, with the report still to come', async () => {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const page = await diagnosticsPage({ getSystemInfo: () => held.then(() => SYSTEM) });
  const { writes, texts } = itemClipboard(page);
  page.click('copyDiagnostics');
  assert.equal(writes.length, 1, 'written during the click');
  assert.deepEqual(Object.keys(writes[0][0].items), ['text/plain']);
  assert.ok(writes[0][0].items['text/plain'] instanceof Promise, 'the report is handed over as a promise');
  assert.equal(page.block.textContent, 'Raccolta diagnostica…');
  release();
  await until(() => page.toast.textContent === 'Diagnostica copiata', 'the copy');
  assert.deepEqual(texts, [page.block.textContent]);
  assert.match(texts[0], /^Velt 0\.9\.9-beta\.1 BETA\n/);
});

test('with the item write: a refused clipboard and a report that cannot be collected', async (t) => {
  await t.test('a refused clipboard', async () => {
    const page = await diagnosticsPage();
    const refusal = new Error('NotAllowedError');
    itemClipboard(page, { refuse: refusal });
    page.click('copyDiagnostics');
    await until(() => page.toast.textContent === 'Impossibile copiare la diagnostica', 'the refusal');
    assert.deepEqual(page.log.lines.at(-1), ['Errore copia diagnostica:', refusal]);
  });
  await t.test('the system facts cannot be read', async () => {
    const failure = new Error('bridge rotto');
    const page = await diagnosticsPage({ getSystemInfo: async () => { throw failure; } });
    const { writes, texts } = itemClipboard(page);
    page.click('copyDiagnostics');
    await until(() => page.toast.textContent === 'Diagnostica non disponibile', 'the unavailable report');
    assert.equal(writes.length, 1);
    assert.deepEqual(texts, [], 'nothing reaches the clipboard');
    assert.equal(page.block.textContent, 'Diagnostica non disponibile.');
    assert.deepEqual(page.log.lines.at(-1), ['Errore diagnostica:', failure]);
  });
});

test('failures of the copy and of the collection show their messages', async (t) => {
  await t.test('a refused clipboard', async () => {
    const page = await diagnosticsPage();
    const refusal = new Error('negato');
    Object.defineProperty(page.win.navigator, 'clipboard', { value: { writeText: async () => { throw refusal; } }, configurable: true });
    page.click('copyDiagnostics');
    await until(() => page.toast.textContent === 'Impossibile copiare la diagnostica', 'the refusal');
    assert.deepEqual(page.log.lines.at(-1), ['Errore copia diagnostica:', refusal]);
  });
  await t.test('no clipboard interface and a refused copy command', async () => {
    const page = await diagnosticsPage();
    Object.defineProperty(page.win.navigator, 'clipboard', { value: undefined, configurable: true });
    const copied = [];
    page.doc.execCommand = (command) => {
      const area = page.doc.querySelector('textarea[readonly]');
      copied.push([command, area.value.slice(0, 22), area.style.position, area.style.opacity, area.selectionEnd === area.value.length]);
      return false;
    };
    page.click('copyDiagnostics');
    await until(() => page.toast.textContent === 'Impossibile copiare la diagnostica', 'the refused command');
    assert.deepEqual(copied, [['copy', 'Velt 0.9.9-beta.1 BETA', 'fixed', '0', true]]);
    assert.equal(page.doc.querySelector('textarea[readonly]'), null, 'the text area is removed');
    assert.equal(page.log.lines.at(-1)[0], 'Errore copia diagnostica:');
  });
  await t.test('the system facts cannot be read', async () => {
    const failure = new Error('bridge rotto');
    const page = await diagnosticsPage({ getSystemInfo: async () => { throw failure; } });
    page.click('copyDiagnostics');
    await until(() => page.toast.textContent === 'Diagnostica non disponibile', 'the unavailable report');
    assert.equal(page.block.textContent, 'Diagnostica non disponibile.');
    assert.deepEqual(page.log.lines.at(-1), ['Errore diagnostica:', failure]);
  });
});
