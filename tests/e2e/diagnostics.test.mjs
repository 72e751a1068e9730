// The beta diagnostics in the real window: "Copia diagnostica" pressed as a person presses it puts
// the report on the system clipboard, read back from the X server with xclip.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { click, startApp, waitFor } from './harness.mjs';

// The text the clipboard's owner hands out, or null while nobody holds one.
function readClipboard() {
  return new Promise((resolve, reject) => {
    execFile('xclip', ['-o', '-selection', 'clipboard'], { timeout: 20000 }, (error, stdout, stderr) => {
      if (error && error.code === 'ENOENT') reject(new Error('xclip is missing: install it (scripts/install-deps.sh --test)'));
      else if (error) resolve(stderr.includes('not available') ? null : Promise.reject(error));
      else resolve(stdout);
    });
  });
}

test('"Copia diagnostica" puts the report shown in the settings on the clipboard', async () => {
  const app = await startApp();
  try {
    assert.equal(await readClipboard(), null, 'the clipboard starts empty');
    // The settings button works once the boot has attached the handlers; opening the dialog
    // refreshes the report.
    const opened = () => app.execute("return document.getElementById('settingsModal').open");
    await waitFor(async () => (await opened()) || (await click(app, '#settingsBtn'), false), 60000, 500);
    const report = () => app.execute("return document.getElementById('betaDiagnosticsText').textContent");
    await waitFor(async () => (await report()).startsWith('Velt 0.9.9-beta.1 BETA\n'));
    // The dialog scrolls; its action bar stays at its foot and covers what lies under it, so the
    // button is brought to the middle first, as a person scrolls to it. WebDriver refuses a click
    // while the dialog still settles around the new report ("element click intercepted"); a
    // refused click reached nothing, so it is given again.
    const press = async () => {
      await app.execute("document.getElementById('copyDiagnostics').scrollIntoView({ block: 'center' })");
      return click(app, '#copyDiagnostics').then(() => true, (error) => (/intercepted/.test(error.message) ? false : Promise.reject(error)));
    };
    await waitFor(press, 20000, 200);
    const toast = () => app.execute("return document.getElementById('toast').textContent");
    const outcomes = ['Diagnostica copiata', 'Impossibile copiare la diagnostica', 'Diagnostica non disponibile'];
    await waitFor(async () => outcomes.includes(await toast()));
    assert.equal(await toast(), 'Diagnostica copiata');
    const shown = await report();
    assert.match(shown, /\nErrori runtime recenti:\n/);
    assert.equal(await readClipboard(), shown);
  } finally {
    await app.stop();
  }
});
