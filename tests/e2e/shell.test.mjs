// The application shell end to end: window, security policy, bridge, dispatcher, navigation lock
// and exit, against the real velt_local under Xvfb.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { startApp, waitFor } from './harness.mjs';

const TITLE = 'Velt \u2014 0.9.9 BETA';

// A loopback server standing for "another origin": counts the requests it gets.
function foreignServer() {
  return new Promise((resolve) => {
    const hits = [];
    const server = createServer((req, res) => {
      hits.push(req.url);
      res.writeHead(200, { 'content-type': 'text/javascript', 'access-control-allow-origin': '*' });
      res.end('window.__foreignRan = true;');
    });
    server.listen(0, '127.0.0.1', () =>
      resolve({ hits, origin: `http://127.0.0.1:${server.address().port}`, close: () => server.close() }),
    );
  });
}

// The X window names (xwininfo, from x11-utils): the title GTK gave the window.
function windowNames() {
  try {
    return execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
  } catch (error) {
    throw new Error(`xwininfo (Debian package x11-utils) is needed to read the window title: ${error.message}`);
  }
}

describe('one running app', () => {
  let app;
  let foreign;
  before(async () => {
    foreign = await foreignServer();
    app = await startApp();
    await waitFor(async () => (await app.execute('return document.readyState')) === 'complete');
  });
  after(async () => {
    await app?.stop();
    foreign?.close();
  });

  test('the window is titled, sized and limited as configured', async () => {
    assert.match(windowNames(), new RegExp(`"${TITLE}"`));
    const rect = await app.command('GET', '/window/rect');
    assert.equal(rect.width, 1440);
    assert.equal(rect.height, 900);
    await app.command('POST', '/window/rect', { width: 500, height: 400 });
    const shrunk = await waitFor(async () => {
      const r = await app.command('GET', '/window/rect');
      return r.width !== 1440 ? r : null;
    });
    assert.equal(shrunk.width, 900);
    assert.equal(shrunk.height, 640);
  });

  test('the page comes from the embedded assets with its own origin and the frozen bridge', async () => {
    assert.equal(await app.command('GET', '/url'), 'velt://localhost/index.html');
    const facts = await app.execute(`
      const b = window.__VELT_INTERNALS__;
      let replaced = false;
      try { window.__VELT_INTERNALS__ = {}; } catch (e) {}
      replaced = window.__VELT_INTERNALS__ !== b;
      return { origin: location.origin, frozen: Object.isFrozen(b), replaced, os: JSON.stringify(b.os),
               osFrozen: Object.isFrozen(b.os), label: b.windowLabel };`);
    assert.equal(facts.origin, 'velt://localhost');
    assert.equal(facts.frozen, true);
    assert.equal(facts.replaced, false);
    assert.equal(facts.osFrozen, true);
    assert.equal(facts.label, 'main');
    const os = JSON.parse(facts.os);
    assert.deepEqual(Object.keys(os), ['platform', 'version', 'arch', 'family', 'osType', 'exeExtension', 'eol']);
    assert.equal(os.platform, 'linux');
    assert.equal(os.family, 'unix');
    assert.equal(os.osType, 'linux');
    assert.equal(os.exeExtension, '');
    assert.equal(os.eol, '\n');
  });

  test('listen resolves with an unlisten function and handlers get {event, id, payload}', async () => {
    const seen = await app.executeAsync(`
      const done = arguments[0];
      const b = window.__VELT_INTERNALS__;
      const got = [];
      b.listen('model-download-progress', (e) => got.push(e)).then((unlisten) => {
        b._emit('model-download-progress', { phase: 'downloading' });
        unlisten();
        b._emit('model-download-progress', { phase: 'installed' });
        done({ type: typeof unlisten, got });
      });`);
    assert.equal(seen.type, 'function');
    assert.equal(seen.got.length, 1);
    assert.equal(seen.got[0].event, 'model-download-progress');
    assert.equal(typeof seen.got[0].id, 'number');
    assert.deepEqual(seen.got[0].payload, { phase: 'downloading' });
  });

  test('after a reload the bridge is injected again and answers', async () => {
    await app.command('POST', '/refresh', {});
    await waitFor(async () => (await app.execute('return document.readyState')) === 'complete');
    assert.equal((await app.invoke('get_system_diagnostics')).ok, true);
  });

  test('a missing asset path answers with index.html', async () => {
    const text = await app.executeAsync(`
      const done = arguments[0];
      fetch('/no/such/page').then((r) => r.text()).then(done, (e) => done('failed: ' + e));`);
    const index = readFileSync(new URL('../../dist/index.html', import.meta.url), 'utf8');
    assert.equal(text, index);
  });

  test('scripts and requests of another origin are refused; data: images and inline styles work', async () => {
    const result = await app.executeAsync(
      `const [origin, done] = arguments;
       const out = { violations: [] };
       document.addEventListener('securitypolicyviolation', (e) => out.violations.push(e.violatedDirective));
       const foreign = document.createElement('script');
       foreign.src = origin + '/foreign.js';
       const loaded = new Promise((r) => { foreign.onload = () => r('load'); foreign.onerror = () => r('error'); });
       document.head.appendChild(foreign);
       const inline = document.createElement('script');
       inline.textContent = 'window.__inlineRan = true;';
       document.head.appendChild(inline);
       const img = new Image();
       const image = new Promise((r) => { img.onload = () => r(img.naturalWidth); img.onerror = () => r('error'); });
       img.src = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';
       const box = document.createElement('div');
       box.innerHTML = '<style>.velt-probe { margin-left: 7px; }</style><span class="velt-probe" style="color: rgb(1, 2, 3)">x</span>';
       document.body.appendChild(box);
       const span = box.querySelector('span');
       Promise.all([
         loaded,
         image,
         fetch(origin + '/fetched').then(() => 'fetched', (e) => 'refused: ' + e.name),
       ]).then(([script, width, fetched]) => {
         out.script = script;
         out.foreignRan = window.__foreignRan === true;
         out.inlineRan = window.__inlineRan === true;
         out.imageWidth = width;
         out.fetch = fetched;
         out.color = getComputedStyle(span).color;
         out.margin = getComputedStyle(span).marginLeft;
         setTimeout(() => done(out), 100);
       });`,
      [foreign.origin],
    );
    assert.equal(result.script, 'error');
    assert.equal(result.foreignRan, false);
    assert.equal(result.inlineRan, false);
    assert.match(result.fetch, /^refused: TypeError/);
    assert.deepEqual(foreign.hits, []);
    assert.ok(result.violations.includes('script-src-elem') || result.violations.includes('script-src'));
    assert.ok(result.violations.includes('connect-src'));
    assert.equal(result.imageWidth, 1);
    assert.equal(result.color, 'rgb(1, 2, 3)');
    assert.equal(result.margin, '7px');
  });

  test('get_system_diagnostics answers the four keys in order', async () => {
    const reply = await app.invoke('get_system_diagnostics');
    assert.equal(reply.ok, true);
    const value = JSON.parse(reply.json);
    assert.deepEqual(Object.keys(value), ['totalMemory', 'availableMemory', 'cpuModel', 'cpuCount']);
    assert.ok(Number.isInteger(value.totalMemory) && value.totalMemory > 0);
    assert.ok(Number.isInteger(value.availableMemory) && value.availableMemory > 0);
    assert.ok(value.cpuModel === null || (typeof value.cpuModel === 'string' && value.cpuModel.trim() === value.cpuModel));
    assert.ok(Number.isInteger(value.cpuCount) && value.cpuCount > 0);
  });

  test('unknown and wrongly written names are rejected with one plain text', async () => {
    for (const name of ['no_such_command', 'Get_System_Diagnostics', 'get_system_diagnostics ', 'GET_MANAGED_MODELS']) {
      const reply = await app.invoke(name);
      assert.deepEqual(reply, { ok: false, error: `Command ${name} not found`, type: 'string' }, name);
    }
  });

  test('arguments are read in table order and checked for type', async () => {
    const cases = [
      ['import_docx_for_knowledge', {}, 'invalid args `path` for command `import_docx_for_knowledge`: command import_docx_for_knowledge missing required key path'],
      ['import_docx_for_knowledge', { path: 5 }, 'invalid args `path` for command `import_docx_for_knowledge`: invalid type: integer `5`, expected a string'],
      ['import_docx_for_knowledge', { path: '/a.docx' }, 'invalid args `sourceId` for command `import_docx_for_knowledge`: command import_docx_for_knowledge missing required key sourceId'],
      ['install_managed_model', {}, 'invalid args `modelId` for command `install_managed_model`: command install_managed_model missing required key modelId'],
      ['cancel_managed_model', { modelId: null }, 'invalid args `modelId` for command `cancel_managed_model`: invalid type: null, expected a string'],
    ];
    for (const [name, args, error] of cases) {
      const reply = await app.invoke(name, args);
      assert.deepEqual(reply, { ok: false, error, type: 'string' }, `${name} ${JSON.stringify(args)}`);
    }
  });

  test('plugin commands outside the grant are refused by the ACL', async () => {
    for (const name of ['plugin:fs|write_text_file', 'plugin:dialog|ask', 'plugin:os|hostname', 'plugin:shell|open']) {
      const reply = await app.invoke(name, {});
      assert.deepEqual(reply, { ok: false, error: `Command ${name} not allowed by ACL`, type: 'string' }, name);
    }
  });

  test('navigation to another origin and new windows are refused', async () => {
    const opened = await app.execute(
      `const w = window.open(arguments[0] + '/popup'); return w === null;`,
      [foreign.origin],
    );
    assert.equal(opened, true);
    await app.execute(
      `const a = document.createElement('a'); a.href = arguments[0] + '/link'; a.textContent = 'away';
       a.id = 'away'; document.body.appendChild(a); a.click();
       setTimeout(() => { location.href = arguments[0] + '/assigned'; window.__e2eAssigned = true; }, 10);`,
      [foreign.origin],
    );
    await waitFor(() => app.execute('return window.__e2eAssigned === true'));
    // The page's messages reach the application in order: once a bridge call made after both
    // attempts has its answer, the application has decided on both navigations.
    assert.equal((await app.invoke('get_system_diagnostics')).ok, true);
    assert.equal(await app.command('GET', '/url'), 'velt://localhost/index.html');
    assert.deepEqual(foreign.hits, []);
    assert.equal((await app.invoke('get_system_diagnostics')).ok, true);
    assert.equal((await app.command('GET', '/window/handles')).length, 1);
  });
});

test('the dialog test hook answers plugin:dialog|open with the given folder, or null when empty', async () => {
  const app = await startApp({ env: { VELT_TEST_PICK_FOLDER: '/tmp' } });
  try {
    const picked = await app.invoke('plugin:dialog|open', { options: { directory: true, multiple: false, recursive: true } });
    assert.deepEqual(picked, { ok: true, value: '/tmp', json: '"/tmp"' });
  } finally {
    await app.stop();
  }
  const cancelled = await startApp({ env: { VELT_TEST_PICK_FOLDER: '' } });
  try {
    const reply = await cancelled.invoke('plugin:dialog|open', { options: { directory: true } });
    assert.deepEqual(reply, { ok: true, value: null, json: 'null' });
  } finally {
    await cancelled.stop();
  }
});

test('closing the window ends the process with status 0', async () => {
  const app = await startApp();
  try {
    await app.command('DELETE', '/window');
    assert.equal(await app.waitForExit(), 0);
  } finally {
    await app.stop();
  }
});

for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  test(`${signal} ends the process through the normal exit with status 0`, async () => {
    const app = await startApp();
    try {
      process.kill(await app.pid(), signal);
      assert.equal(await app.waitForExit(), 0);
    } finally {
      await app.stop();
    }
  });
}
