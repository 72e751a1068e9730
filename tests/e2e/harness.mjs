// End-to-end harness: the real velt_local driven by WebKitWebDriver (run the tests under
// `xvfb-run -a`). Each start gets its own temporary folder with the per-user XDG directories, so
// nothing touches $HOME.
//
//   const app = await startApp();                  // driver + app + WebDriver session
//   await app.invoke('get_system_diagnostics');    // { ok: true, value } | { ok: false, error }
//   await app.executeAsync('arguments[0](1 + 1)'); // 2
//   await app.stop();                              // ends the session, the driver and the app
//
// The app is started through a small wrapper script that records its pid and exit status, so a
// test can assert how the process ended (`app.exitStatus()`), and keeps what the app writes to
// its standard output and error (`app.output()`).
import { spawn } from 'node:child_process';
import { mkdtemp, mkdir, readFile, readdir, rm, writeFile, chmod } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const binary = process.env.VELT_BINARY || path.join(repo, 'build', 'debug', 'velt_local');

// The file name the page build gave the shell's HTTP module (the same file the binary embeds).
export async function httpModuleName() {
  const name = (await readdir(path.join(repo, 'dist', 'assets'))).find((n) => /^http-[A-Za-z0-9]+\.js$/.test(n));
  if (!name) throw new Error('the page build (dist/assets) holds no HTTP module');
  return name;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Polls `fn` until it returns a truthy value; fails naming what it waited for when `ms` passed
// first (a bound against hangs on a busy machine, not a speed check).
export async function waitFor(fn, ms = 60000, step = 50) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for: ${String(fn).slice(0, 300)}`);
    await sleep(step);
  }
}

async function request(base, method, url, body, signal) {
  const response = await fetch(base + url, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal,
  });
  const json = await response.json();
  if (!response.ok) {
    const error = new Error(`${method} ${url}: ${response.status} ${JSON.stringify(json.value)}`);
    error.webdriver = json.value;
    throw error;
  }
  return json.value;
}

async function readMaybe(file) {
  try {
    return (await readFile(file, 'utf8')).trim();
  } catch {
    return null;
  }
}

// Starts WebKitWebDriver and, through a new session, the app with --automation.
// options.env: extra environment of the app (e.g. { VELT_TEST_PICK_FOLDER: dir }).
// options.dir: a folder of an earlier start to use again (a restart); the caller removes it.
export async function startApp(options = {}) {
  const dir = options.dir || (await mkdtemp(path.join(tmpdir(), 'velt-e2e-')));
  await rm(path.join(dir, 'app.status'), { force: true });
  await rm(path.join(dir, 'app.output'), { force: true });
  const xdg = {
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    XDG_DATA_HOME: path.join(dir, 'data'),
    XDG_CACHE_HOME: path.join(dir, 'cache'),
    XDG_STATE_HOME: path.join(dir, 'state'),
  };
  for (const d of Object.values(xdg)) await mkdir(d, { recursive: true });
  const wrapper = path.join(dir, 'velt-wrapper.sh');
  await writeFile(
    wrapper,
    [
      '#!/bin/sh',
      `"${binary}" "$@" >>"${dir}/app.output" 2>&1 &`,
      `child=$!`,
      `echo $child > "${dir}/app.pid"`,
      `trap 'kill -TERM $child 2>/dev/null' TERM`,
      `while :; do wait $child; status=$?; kill -0 $child 2>/dev/null || break; done`,
      `echo $status > "${dir}/app.status"`,
      '',
    ].join('\n'),
  );
  await chmod(wrapper, 0o755);

  const env = {
    ...process.env,
    ...xdg,
    HOME: dir,
    DBUS_SESSION_BUS_ADDRESS: 'disabled:',
    GSETTINGS_BACKEND: 'memory',
    ...(options.env || {}),
  };
  // A session whose creation never answers (the driver or the freshly launched app stuck on a
  // loaded machine) is given up after a generous bound and tried once more with a new driver.
  const sessionBound = 180000;
  let driver;
  let driverLog = '';
  let base;
  let created;
  for (let attempt = 1; ; attempt += 1) {
    const port = await freePort();
    driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    driverLog = '';
    driver.stdout.on('data', (d) => (driverLog += d));
    driver.stderr.on('data', (d) => (driverLog += d));
    base = `http://127.0.0.1:${port}`;
    await waitFor(async () => {
      try {
        return (await request(base, 'GET', '/status')).ready;
      } catch {
        return false;
      }
    });
    try {
      created = await request(
        base,
        'POST',
        '/session',
        {
          capabilities: {
            alwaysMatch: { 'webkitgtk:browserOptions': { binary: wrapper, args: ['--automation', ...(options.args || [])] } },
          },
        },
        AbortSignal.timeout(sessionBound),
      );
      break;
    } catch (error) {
      const exited = new Promise((r) => (driver.exitCode !== null ? r() : driver.once('exit', r)));
      driver.kill('SIGKILL');
      await exited;
      const pid = await readMaybe(path.join(dir, 'app.pid'));
      if (pid) {
        try {
          process.kill(Number(pid), 'SIGKILL');
        } catch {
          // already ended
        }
        // The wrapper writes the killed app's status; wait for it so it cannot land after the
        // next attempt has started.
        await waitFor(() => readMaybe(path.join(dir, 'app.status')), 15000).catch(() => {});
        await rm(path.join(dir, 'app.pid'), { force: true });
        await rm(path.join(dir, 'app.status'), { force: true });
      }
      if (attempt >= 2) throw new Error(`WebDriver session not created: ${error.message}\n${driverLog}`);
    }
  }
  const session = `/session/${created.sessionId}`;
  const app = {
    dir,
    xdg,
    base,
    session,
    capabilities: created.capabilities,
    driverLog: () => driverLog,
    command: (method, url, body) => request(base, method, session + url, body),
    execute: (script, args = []) => request(base, 'POST', `${session}/execute/sync`, { script, args }),
    executeAsync: (script, args = []) => request(base, 'POST', `${session}/execute/async`, { script, args }),
    // Calls a command through the page's bridge: { ok: true, value, json } or { ok: false, error,
    // type }; `json` is the value as the page serialises it (key order kept).
    invoke: (cmd, args) =>
      app.executeAsync(
        `const done = arguments[arguments.length - 1];
         window.__VELT_INTERNALS__.invoke(arguments[0], arguments[1]).then(
           (value) => done({ ok: true, value, json: JSON.stringify(value) }),
           (error) => done({ ok: false, error, type: typeof error }));`,
        args === undefined ? [cmd] : [cmd, args],
      ),
    pid: async () => Number(await waitFor(() => readMaybe(path.join(dir, 'app.pid')))),
    // Everything the app wrote to its standard output and error so far.
    output: async () => (await readMaybe(path.join(dir, 'app.output'))) ?? '',
    // The app's exit status once it has ended (null while it runs).
    exitStatus: async () => {
      const s = await readMaybe(path.join(dir, 'app.status'));
      return s === null ? null : Number(s);
    },
    waitForExit: async (ms = 60000) => Number(await waitFor(() => readMaybe(path.join(dir, 'app.status')), ms)),
    async stop() {
      try {
        await request(base, 'DELETE', session);
      } catch {
        // the session may already be gone
      }
      driver.kill('SIGTERM');
      await new Promise((r) => (driver.exitCode !== null ? r() : driver.once('exit', r)));
      const pid = await readMaybe(path.join(dir, 'app.pid'));
      if (pid && (await app.exitStatus()) === null) {
        try {
          await app.waitForExit(15000);
        } catch {
          try {
            process.kill(Number(pid), 'SIGKILL');
          } catch {
            // already ended
          }
          // A restart on this profile waits until the killed app has ended and so let go of it.
          await app.waitForExit(15000).catch(() => {});
        }
      }
      // The web view's helper processes may still write their caches for a moment after the app.
      if (!options.dir) await rm(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
    },
  };
  return app;
}

// WebDriver's key of an element reference, and the person's actions on the page: find by CSS,
// click, type; `shown` gives the texts of the elements a selector finds.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export async function element(app, css) {
  const found = await app.command('POST', '/element', { using: 'css selector', value: css });
  return found[ELEMENT];
}

// The page's next drawn frame.
const nextFrame = (app) => app.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));');

// A person clicks what the window shows. An element the page has just put in (a list redrawn by
// the step before) can be refused as not interactable until the web view has drawn it, on a busy
// machine; such a click is tried again after each drawn frame, for a generous bound.
export async function click(app, css) {
  const end = Date.now() + 15000;
  for (;;) {
    try {
      return await app.command('POST', `/element/${await element(app, css)}/click`, {});
    } catch (error) {
      if (error.webdriver?.error !== 'element not interactable' || Date.now() > end) throw error;
      await nextFrame(app);
    }
  }
}
export const type = async (app, css, text) => app.command('POST', `/element/${await element(app, css)}/value`, { text });
export const shown = (app, css) => app.execute('return [...document.querySelectorAll(arguments[0])].map((n) => n.textContent)', [css]);

// Writes what the window shows (WebDriver's screenshot, a PNG) to `file`, once the page has drawn
// its next frame: a screenshot taken earlier may still show an older frame.
export async function screenshot(app, file) {
  await nextFrame(app);
  await writeFile(file, Buffer.from(await app.command('GET', '/screenshot'), 'base64'));
}

// Run in the page: the conversations the page's database holds, in their stored order (the
// records as the page wrote them; [] before it wrote any).
export async function readStoredConversations() {
  const db = await new Promise((resolve, reject) => {
    const open = indexedDB.open('velt-chat');
    open.onupgradeneeded = () => open.transaction.abort();
    open.onsuccess = () => resolve(open.result);
    open.onerror = () => resolve(null);
    open.onblocked = () => reject(new Error('blocked'));
  });
  if (db === null) return [];
  try {
    const tx = db.transaction(['conversations', 'meta'], 'readonly');
    const all = tx.objectStore('conversations').getAll();
    const index = tx.objectStore('meta').get('index');
    await new Promise((resolve, reject) => {
      tx.oncomplete = resolve;
      tx.onerror = () => reject(tx.error);
    });
    const byId = new Map(all.result.map((r) => [r.id, r]));
    const ids = Array.isArray(index.result) ? index.result.map((header) => header.id).filter((id) => byId.has(id)) : [];
    const named = new Set(ids);
    return [...ids.map((id) => byId.get(id)), ...all.result.filter((r) => !named.has(r.id))];
  } finally {
    db.close();
  }
}

// The stored conversations, or what `pick(list)` (run in the page: it is sent as its source) makes
// of them.
export function storedConversations(app, pick = (list) => list) {
  return app
    .executeAsync(`const done = arguments[arguments.length - 1]; (${readStoredConversations})().then((list) => done((${pick})(list)), (error) => done({ error: String(error) }));`)
    .then((value) => {
      if (value && value.error) throw new Error(`reading the stored conversations: ${value.error}`);
      return value;
    });
}

// Resolves as soon as the turn sent last has ended, its answer saved (the send button is back
// and the message list holds `rows` rows): the page's own sign that the turn's save resolved.
export function turnEnded(app, rows) {
  return app.executeAsync(
    `const done = arguments[arguments.length - 1];
     const send = document.getElementById('send');
     const ended = () => send.textContent === '↑' && document.querySelectorAll('#conversation .message').length >= arguments[0];
     if (ended()) { done(true); return; }
     new MutationObserver((_, observer) => { if (ended()) { observer.disconnect(); done(true); } })
       .observe(document.getElementById('chatApp'), { childList: true, subtree: true, characterData: true });`,
    [rows],
  );
}

// Chooses `file` in the page's import field, as a person picks it in the file chooser, and waits
// for the import's notice; gives it.
export async function importHistory(app, file, ms = 600000) {
  await app.execute("window.__imported = null; const t = document.getElementById('toast'); new MutationObserver(() => { if (/importata\\/e$|^Importazione non riuscita|^File non valido/.test(t.textContent)) window.__imported = t.textContent; }).observe(t, { childList: true, subtree: true, characterData: true });");
  await app.command('POST', `/element/${await element(app, '#importFile')}/value`, { text: file });
  return waitFor(() => app.execute('return window.__imported'), ms, 100);
}
