// The built page in Chromium with a fake desktop shell: boot order, theme and colour-scheme
// changes, the narrow-window drawers and Escape, clearing the history, export and import, and a
// glyph for every character the page shows.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { closedPortUrl, journal, launchChromium, openPage, pageWithEntry, serveDist, storedConversations, toastText } from './harness.mjs';

let browser;
let server;

before(async () => {
  server = await serveDist();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// Event types the page's handlers use (the test driver adds listeners of its own).
const PAGE_EVENTS = new Set(['click', 'input', 'keydown', 'change', 'close', 'resize']);
const CONVERSATIONS = 'velt-chat-conversations-v1';
const KNOWLEDGE = 'velt-chat-knowledge-v1';
const THEME = 'velt-chat-theme';
const oneConversation = JSON.stringify([{ id: 'chat-1', title: 'Prima', preview: '', updatedAt: 5, messages: [{ role: 'user', text: 'ciao', timestamp: 1 }] }]);

test('boot with no server: handlers attached only after the probe step and the knowledge rewrite', async () => {
  const { page, context, pageErrors } = await openPage(browser, server, {
    storage: { [KNOWLEDGE]: JSON.stringify([{ id: 'k-1', path: '/Archivio/Contratti/Fornitori' }, { id: 'k-7', name: 'Mia' }]) },
  });
  const entries = await journal(page);
  // The probe is the health request through the shell's HTTP; the fake shell refuses it.
  const probe = entries.findIndex((e) => e[0] === 'invoke' && e[1] === 'plugin:http|fetch');
  assert.ok(probe >= 0, 'the probe step ran');
  const knowledgeWrites = entries.map((e, i) => [e, i]).filter(([e]) => e[0] === 'store' && e[1] === KNOWLEDGE).map(([, i]) => i);
  // Then the silent refresh of the active source writes "indexing" and later its outcome.
  assert.ok(knowledgeWrites.length >= 3, 'the legacy clean-up write, the start-up rewrite, the refresh');
  assert.ok(knowledgeWrites[0] < probe && knowledgeWrites[1] > probe);
  // The window's resize listener is the page's last; the test driver adds its own later.
  const lastHandler = entries.findIndex((e) => e[0] === 'listen' && e[1] === 'window' && e[2] === 'resize');
  const handlers = entries
    .map((e, i) => [e, i])
    .filter(([e]) => e[0] === 'listen' && e[1] !== 'MediaQueryList' && PAGE_EVENTS.has(e[2]))
    // On the window the page listens only for resize; the driver's other window listeners are not the page's.
    .filter(([e]) => e[1] !== 'window' || e[2] === 'resize')
    .filter(([, i]) => i <= lastHandler);
  assert.ok(handlers.length > 40);
  for (const [entry, index] of handlers) assert.ok(index > knowledgeWrites[1], `${entry.join(' ')} attached before the probe had answered`);
  assert.deepEqual(handlers[0][0], ['listen', 'newChat', 'click']);
  assert.deepEqual(handlers.at(-1)[0], ['listen', 'window', 'resize']);
  assert.equal(await page.textContent('#systemMeta'), '0.9.9-beta.1 BETA · Local-first · LINUX');
  assert.deepEqual(JSON.parse(await page.evaluate((k) => localStorage.getItem(k), KNOWLEDGE)).map((s) => s.id), ['k-7']);
  assert.deepEqual(pageErrors, []);
  const foreign = server.requests.filter((p) => p !== '/' && p !== '/favicon.ico' && !p.startsWith('/assets/'));
  assert.deepEqual(foreign, [], 'the page fetches nothing but its own assets');
  await context.close();
});

test('theme: an invalid stored value, the scheme change, and the button cycle', async () => {
  const { page, context } = await openPage(browser, server, { storage: { [THEME]: 'sepia' }, colorScheme: 'light' });
  const root = () => page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.dataset.themePreference]);
  assert.deepEqual(await root(), ['light', 'system']);
  assert.equal(await page.evaluate((k) => localStorage.getItem(k), THEME), 'system');
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(244, 245, 247)');

  await page.emulateMedia({ colorScheme: 'dark' });
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  assert.deepEqual(await root(), ['dark', 'system']);
  assert.equal(await page.textContent('#themeBtn'), '◐');
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(11, 13, 16)');

  await page.click('#themeBtn');
  assert.deepEqual(await root(), ['light', 'light']);
  assert.equal(await toastText(page), 'Tema chiaro');
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(244, 245, 247)', 'a fixed light theme under a dark system');
  await page.click('#themeBtn');
  assert.deepEqual(await root(), ['dark', 'dark']);
  await page.click('#themeBtn');
  assert.deepEqual(await root(), ['dark', 'system']);
  assert.equal(await toastText(page), 'Tema di sistema');
  assert.ok(await page.$eval('#toast', (t) => t.classList.contains('show')));
  await page.waitForFunction(() => !document.getElementById('toast').classList.contains('show'));
  await context.close();
});

test('medium window: the Inspector drawer opens, Escape closes it, a wide window shows the column', async () => {
  const { page, context } = await openPage(browser, server, { width: 1000 });
  const inspectorShown = () => page.isVisible('#chatInspector');
  assert.equal(await inspectorShown(), false);
  assert.equal(await page.isVisible('#inspectorToggle'), true);
  await page.click('#inspectorToggle');
  assert.equal(await inspectorShown(), true);
  assert.equal(await page.getAttribute('#inspectorToggle', 'aria-expanded'), 'true');
  await page.keyboard.press('Escape');
  assert.equal(await inspectorShown(), false);
  await page.click('#inspectorToggle');
  await page.setViewportSize({ width: 1300, height: 900 });
  await page.waitForFunction(() => !document.getElementById('chatInspector').classList.contains('is-open'));
  assert.equal(await inspectorShown(), true, 'a column again');
  assert.equal(await page.isVisible('#inspectorToggle'), false);
  assert.equal(await page.isVisible('#defaultInspector'), true);
  await context.close();
});

test('narrow window: the sidebar drawer, its backdrop, Escape and a resize beyond 768 px', async () => {
  const { page, context } = await openPage(browser, server, { width: 700 });
  const open = () => page.$eval('#chatSidebar', (s) => s.classList.contains('open'));
  assert.equal(await page.isVisible('#menuToggle'), true);
  await page.click('#menuToggle');
  assert.equal(await open(), true);
  assert.equal(await page.isVisible('#sidebarBackdrop'), true);
  await page.click('#sidebarBackdrop', { position: { x: 650, y: 400 } });
  assert.equal(await open(), false);
  await page.click('#menuToggle');
  await page.keyboard.press('Escape');
  assert.equal(await open(), false);
  await page.click('#menuToggle');
  await page.setViewportSize({ width: 900, height: 700 });
  await page.waitForFunction(() => !document.getElementById('chatSidebar').classList.contains('open'));
  assert.equal(await page.getAttribute('#menuToggle', 'aria-expanded'), 'false');
  assert.equal(await page.isVisible('#sidebarBackdrop'), false);
  await context.close();
});

test('"Svuota": an empty history asks nothing; a declined confirmation changes nothing', async () => {
  const empty = await openPage(browser, server);
  let asked = 0;
  empty.page.on('dialog', (d) => {
    asked += 1;
    d.dismiss();
  });
  await empty.page.click('#clearAll');
  assert.equal(await toastText(empty.page), 'Cronologia già vuota');
  assert.equal(asked, 0);
  await empty.context.close();

  const full = await openPage(browser, server, { storage: { [CONVERSATIONS]: oneConversation } });
  const questions = [];
  full.page.on('dialog', (d) => {
    questions.push([d.type(), d.message()]);
    d.dismiss();
  });
  await full.page.click('#clearAll');
  assert.deepEqual(questions, [['confirm', 'Eliminare definitivamente tutte le conversazioni?']]);
  assert.deepEqual((await storedConversations(full.page)).map((c) => c.id), JSON.parse(oneConversation).map((c) => c.id));
  assert.equal(await toastText(full.page), '');

  full.page.removeAllListeners('dialog');
  full.page.on('dialog', (d) => d.accept());
  await full.page.click('#settingsBtn');
  assert.equal(await full.page.isVisible('#settingsModal'), true);
  await full.page.click('#modalClearAll');
  assert.equal(await full.page.isVisible('#settingsModal'), false);
  await full.page.waitForFunction(() => document.getElementById('toast').textContent === 'Cronologia svuotata');
  assert.deepEqual(await storedConversations(full.page), []);
  await full.context.close();
});

test('settings dialog: modal, focus on "Chiudi", Escape, and the export row with nothing open', async () => {
  const { page, context } = await openPage(browser, server);
  await page.click('#settingsBtn');
  await page.waitForFunction(() => document.activeElement?.id === 'closeSettings');
  assert.equal(await page.$eval('#settingsModal', (d) => d.open && d.matches(':modal')), true);
  await page.click('#settingsModal [data-theme="dark"]');
  assert.equal(await toastText(page), 'Tema scuro');
  assert.equal(await page.$eval('#toast', (t) => t.matches(':popover-open')), true, 'the notification line is raised above the modal dialog');
  assert.equal(await page.getAttribute('#settingsModal [data-theme="dark"]', 'aria-pressed'), 'true');
  await page.focus('#closeSettings');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.activeElement?.id === 'settingsBtn');
  await page.click('#settingsBtn');
  await page.click('#modalExportChat');
  assert.equal(await toastText(page), 'Nessuna conversazione da esportare');
  assert.equal(await page.isVisible('#settingsModal'), false);
  await context.close();
});

test('export downloads a version-2 file; import merges a chosen file and empties the input', async () => {
  const { page, context } = await openPage(browser, server, { storage: { [CONVERSATIONS]: oneConversation } });
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#exportAll')]);
  assert.match(download.suggestedFilename(), /^cronologia-completa-\d+\.json$/);
  const text = await (await download.createReadStream()).toArray().then((chunks) => Buffer.concat(chunks).toString('utf8'));
  const file = JSON.parse(text);
  assert.deepEqual([file.app, file.version, file.conversations[0].id], ['Chat locale — Velt', 2, 'chat-1']);
  assert.ok(!text.endsWith('\n'));

  await page.setInputFiles('#importFile', { name: 'c.json', mimeType: 'application/json', buffer: Buffer.from(text) });
  await page.waitForFunction(() => document.getElementById('toast').textContent.includes('importata'));
  assert.equal(await toastText(page), '1 conversazione/i importata/e');
  const ids = (await storedConversations(page)).map((c) => c.id);
  assert.equal(ids.length, 2);
  assert.equal(ids[0], 'chat-1');
  assert.match(ids[1], /^chat-\d+-[0-9a-z]{1,6}$/);
  assert.equal(await page.$eval('#importFile', (i) => i.value), '');
  await context.close();
});

test('a plain browser: the page boots without the shell and reads the OS from the browser', async () => {
  const { page, context, pageErrors } = await openPage(browser, server, { native: false });
  assert.equal(await page.evaluate(() => '__VELT_INTERNALS__' in window), false);
  assert.match(await page.textContent('#systemMeta'), /^0\.9\.9-beta\.1 BETA · Local-first · LINUX$/);
  assert.deepEqual(pageErrors, []);
  await context.close();
});

test('boot with a probe that finds no server: handlers are attached only after it reported offline', async () => {
  const built = await pageWithEntry(new URL('./probe_entry.mjs', import.meta.url).pathname);
  const own = await serveDist(built.dir);
  try {
    const { page, context, pageErrors } = await openPage(browser, own, { globals: { __probeUrl: await closedPortUrl() } });
    const entries = await journal(page);
    const started = entries.findIndex((e) => e[0] === 'probe' && e[1] === 'start');
    const offline = entries.findIndex((e) => e[0] === 'probe' && e[1] === 'offline');
    assert.ok(started >= 0 && offline > started, 'the probe ran and found no server');
    const firstHandler = entries.findIndex((e) => e[0] === 'listen' && e[1] === 'newChat');
    assert.ok(firstHandler > offline, 'the first handler comes after the probe answered');
    assert.ok(!entries.slice(0, offline).some((e) => e[0] === 'listen' && e[1] !== 'MediaQueryList' && PAGE_EVENTS.has(e[2]) && e[1] !== 'window'));
    await page.click('#clearAll');
    assert.equal(await toastText(page), 'Cronologia già vuota');
    assert.deepEqual(pageErrors, []);
    await context.close();
  } finally {
    await own.close();
    await built.remove();
  }
});

// Drawn in the page's own font, no character of the markup comes out as the box drawn for a
// character no font has.
test('no character of the page is drawn as a missing glyph', async () => {
  const { page, context } = await openPage(browser, server);
  const result = await page.evaluate(() => {
    const texts = [document.body.textContent];
    for (const element of document.querySelectorAll('[placeholder], [title], [aria-label]')) {
      texts.push(element.getAttribute('placeholder') ?? '', element.getAttribute('title') ?? '', element.getAttribute('aria-label') ?? '');
    }
    const characters = [...new Set([...texts.join('')].filter((c) => c.trim() !== ''))];
    const canvas = document.createElement('canvas');
    canvas.width = 64;
    canvas.height = 64;
    const g = canvas.getContext('2d', { willReadFrequently: true });
    g.font = `32px ${getComputedStyle(document.body).fontFamily}`;
    const drawn = (c) => {
      g.clearRect(0, 0, 64, 64);
      g.fillText(c, 8, 44);
      return g.getImageData(0, 0, 64, 64).data.join(',');
    };
    // A private-use character of plane 16: no font has it, so it shows the missing-glyph box.
    const missing = drawn('\u{10FFFD}');
    return { count: characters.length, missing: characters.filter((c) => drawn(c) === missing) };
  });
  assert.ok(result.count > 40, `the page's characters were collected (${result.count})`);
  assert.deepEqual(result.missing.map((c) => `U+${c.codePointAt(0).toString(16).toUpperCase()}`), []);
  await context.close();
});
