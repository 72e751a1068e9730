// The beta diagnostics in Chromium with a fake desktop shell: the report from the shell's system
// facts, copied through the clipboard interface, and, where the web view offers none, through the
// hidden text area (inside the modal settings dialog, where it can take the selection) and the
// document's copy command.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, sharedBrowser, toastText } from './harness.mjs';

const shared = sharedBrowser();

const GIB = 1024 * 1024 * 1024;
const replies = { get_system_diagnostics: { totalMemory: 12 * GIB, availableMemory: 3 * GIB, cpuModel: 'Finto Processore 7', cpuCount: 6 } };
const BOUND = { timeout: 20_000 };

async function openReport() {
  const opened = await openPage(shared.browser, shared.server, { replies });
  const { page } = opened;
  await page.click('#settingsBtn');
  await page.waitForFunction(() => document.getElementById('betaDiagnosticsText').textContent.startsWith('Velt'), null, BOUND);
  return opened;
}

test('the report shows the shell\'s memory and processor', async () => {
  const { page, context, pageErrors } = await openReport();
  const lines = (await page.textContent('#betaDiagnosticsText')).split('\n');
  assert.deepEqual(lines.slice(0, 6), [
    'Velt 0.9.9-beta.1 BETA',
    'OS: linux 6.1.0',
    'Architettura: x86_64',
    'RAM totale: 12.0 GiB',
    'RAM disponibile: 3.00 GiB',
    'CPU: Finto Processore 7 · 6 logical CPU',
  ]);
  assert.deepEqual(pageErrors, []);
  await context.close();
});

test('without a clipboard interface the report is copied through a hidden text area', async () => {
  const { page, context, pageErrors } = await openReport();
  await page.evaluate(() => {
    Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true });
    window.__copies = [];
    document.addEventListener('copy', (event) => {
      const area = event.target;
      window.__copies.push({
        tag: area.tagName,
        readOnly: area.readOnly,
        position: getComputedStyle(area).position,
        opacity: getComputedStyle(area).opacity,
        selected: area.value.slice(area.selectionStart, area.selectionEnd),
      });
    });
  });
  await page.click('#copyDiagnostics');
  await page.waitForFunction(() => document.getElementById('toast').textContent !== '', null, BOUND);
  assert.equal(await toastText(page), 'Diagnostica copiata');
  const copies = await page.evaluate(() => window.__copies);
  const report = await page.textContent('#betaDiagnosticsText');
  assert.deepEqual(copies, [{ tag: 'TEXTAREA', readOnly: true, position: 'fixed', opacity: '0', selected: report }]);
  assert.match(report, /^Velt 0\.9\.9-beta\.1 BETA\n/);
  assert.equal(await page.locator('textarea[readonly]').count(), 0, 'the text area is removed');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'copyDiagnostics', 'the focus is back on the button');
  assert.deepEqual(pageErrors, []);
  await context.close();
});
