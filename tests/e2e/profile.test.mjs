// One profile, one running Velt: a second start on a profile in use says so and ends before it
// opens anything, the first goes on working, and once the first has ended the profile starts again.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { binary, startApp, waitFor } from './harness.mjs';

const dir = await mkdtemp(path.join(tmpdir(), 'velt-e2e-profile-'));
after(() => rm(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }));

const KEY = 'velt-e2e-profile-probe';

const booted = (app) =>
  waitFor(async () => (await app.execute("return document.getElementById('systemMeta')?.textContent || ''")).endsWith('LINUX'));

// Starts velt_local as a person would, on the profile of `app`, and waits (bounded) for its end.
async function startSecond(app) {
  const child = spawn(binary, [], {
    env: { ...process.env, ...app.xdg, HOME: app.dir, DBUS_SESSION_BUS_ADDRESS: 'disabled:', GSETTINGS_BACKEND: 'memory' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  let outcome = null;
  ended.then((o) => (outcome = o));
  try {
    await waitFor(() => outcome, 60000);
  } catch (error) {
    child.kill('SIGKILL');
    await ended;
    throw new Error(`the second start did not end: ${error.message}\nstderr: ${stderr}`);
  }
  await new Promise((r) => (child.stderr.readableEnded ? r() : child.stderr.once('end', r)));
  return { ...outcome, stdout, stderr };
}

test('a second start on a profile in use says that Velt is already open and ends; the first keeps working', async () => {
  let app = await startApp({ dir });
  try {
    await booted(app);
    await app.execute('localStorage.setItem(arguments[0], arguments[1])', [KEY, 'prima']);
    const pid = await app.pid();

    const second = await startSecond(app);
    assert.deepEqual(second, { code: 101, signal: null, stdout: '', stderr: 'Velt è già aperto su questo profilo\n' });

    // The first is still the same process, its page answers and its bridge works.
    assert.equal(await app.pid(), pid);
    assert.equal(await app.exitStatus(), null);
    assert.equal(await app.execute('return localStorage.getItem(arguments[0])', [KEY]), 'prima');
    await app.execute('localStorage.setItem(arguments[0], arguments[1])', [KEY, 'dopo']);
    const diagnostics = await app.invoke('get_system_diagnostics');
    assert.equal(diagnostics.ok, true, diagnostics.error);
  } finally {
    await app.stop();
  }

  // The ended first start left the profile free: it starts again and finds what the first wrote.
  app = await startApp({ dir });
  try {
    await booted(app);
    assert.equal(await app.execute('return localStorage.getItem(arguments[0])', [KEY]), 'dopo');
    assert.doesNotMatch(await app.output(), /già aperto/);
  } finally {
    await app.stop();
  }
});
