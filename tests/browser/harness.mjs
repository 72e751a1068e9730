// Browser test harness: serves the built dist/ on 127.0.0.1, drives Debian's Chromium through
// playwright-core, and fakes the desktop shell's injected internals object with an init script.
import { after, before } from 'node:test';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { cp, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { readStoredConversations, waitFor } from '../e2e/harness.mjs';

const require = createRequire(new URL('../../frontend/package.json', import.meta.url));
const { chromium } = require('playwright-core');
const esbuild = require('esbuild');

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const DIST = path.join(REPO, 'dist');

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];

const MIME = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json' };

// The shell's security policy as its context defines it, for pages served from this harness: the
// page's own origin is 'self' and its scripts are admitted by origin instead of by their hashes.
export async function shellPolicy() {
  const source = await readFile(path.join(REPO, 'src', 'shell', 'context.cpp'), 'utf8');
  const directives = [...source.matchAll(/\{"([a-z-]+-src)", "([^"]+)"\}/g)].map(([, name, value]) => `${name} ${value}`);
  if (directives.length !== 6) throw new Error(`the shell's policy has ${directives.length} directives here`);
  return directives.join('; ');
}

// Serves dist/ as the shell does: exact path, else index.html. Records every request path.
// `headers` are added to every response (the security policy, for instance).
export async function serveDist(dist = DIST, { headers = {} } = {}) {
  const requests = [];
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    requests.push(url.pathname);
    const wanted = path.normalize(path.join(dist, url.pathname));
    let file = wanted.startsWith(dist) && url.pathname !== '/' ? wanted : path.join(dist, 'index.html');
    let body;
    try {
      body = await readFile(file);
    } catch {
      file = path.join(dist, 'index.html');
      body = await readFile(file);
    }
    res.writeHead(200, { 'Content-Type': MIME[path.extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-store', ...headers });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, requests, close: () => new Promise((resolve) => server.close(resolve)) };
}

export function launchChromium() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
}

// Runs in the page before its scripts: the fake internals object (commands answered from
// `replies`, calls recorded) and a journal of attached listeners, storage writes and console
// errors, in the order they happened.
function pageInstruments({ native, replies, storage }) {
  const journal = [];
  window.__journal = journal;
  const add = EventTarget.prototype.addEventListener;
  EventTarget.prototype.addEventListener = function patched(type, listener, options) {
    const target = this === window ? 'window' : this === document ? 'document' : this.id || this.constructor.name;
    journal.push(['listen', target, type]);
    return add.call(this, type, listener, options);
  };
  const setItem = Storage.prototype.setItem;
  Storage.prototype.setItem = function patched(key, value) {
    journal.push(['store', key]);
    return setItem.call(this, key, value);
  };
  const error = console.error;
  console.error = (...args) => {
    journal.push(['console', args.map(String).join(' ')]);
    error.apply(console, args);
  };
  if (storage && !sessionStorage.getItem('seeded')) {
    sessionStorage.setItem('seeded', '1');
    for (const [key, value] of Object.entries(storage)) setItem.call(localStorage, key, value);
    journal.length = 0;
  }
  if (!native) return;
  const calls = [];
  const listeners = new Map();
  window.__shellCalls = calls;
  window.__VELT_INTERNALS__ = Object.freeze({
    windowLabel: 'main',
    os: Object.freeze({ platform: 'linux', version: '6.1.0', arch: 'x86_64', family: 'unix', osType: 'linux', exeExtension: '', eol: '\n' }),
    invoke(cmd, args) {
      calls.push([cmd, args]);
      journal.push(['invoke', cmd]);
      if (Object.prototype.hasOwnProperty.call(replies, cmd)) return Promise.resolve(replies[cmd]);
      return Promise.reject(`Command ${cmd} not found`);
    },
    async listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    _emit(event, payload, id) {
      for (const handler of listeners.get(event) || []) handler({ event, id, payload });
    },
  });
}

// Opens the page with the options: width/height, colorScheme, native (fake shell), replies,
// storage (seeded once before the first load), search (the address's query, as "?runtime=mock"),
// timeout (ms each wait of the context may take, else playwright's own).
// Resolves when the boot has attached its last handler (the window's resize listener).
export async function openPage(browser, server, options = {}) {
  const { width = 1440, height = 900, colorScheme = 'light', native = true, replies = {}, storage = null, globals = {}, search = '', timeout } = options;
  const context = await browser.newContext({ viewport: { width, height }, colorScheme });
  if (timeout !== undefined) context.setDefaultTimeout(timeout);
  await context.addInitScript(pageInstruments, { native, replies, storage });
  await context.addInitScript((values) => Object.assign(window, values), globals);
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error));
  await page.goto(`${server.url}${search}`);
  await waitForBoot(page);
  return { page, context, pageErrors };
}

export async function waitForBoot(page) {
  await page.waitForFunction(() => window.__journal.some((e) => e[0] === 'listen' && e[1] === 'window' && e[2] === 'resize'));
}

export const journal = (page) => page.evaluate(() => window.__journal);
export const toastText = (page) => page.textContent('#toast');
// The conversations the page's database holds, in their stored order.
export const storedConversations = (page) => page.evaluate(readStoredConversations);
// Waits (within `timeout` ms) until `check(list)` of the stored conversations gives a value; gives it.
export const storedWhen = (page, check, timeout = 60000) =>
  waitFor(async () => check(await storedConversations(page)), timeout);

// A copy of dist/ whose page runs `entry` (a test entry module bundled from the page's sources)
// instead of the application script. Resolves with the folder and a remove function.
export async function pageWithEntry(entry, dist = DIST) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'velt-page-'));
  await cp(dist, dir, { recursive: true });
  await esbuild.build({ entryPoints: [entry], bundle: true, format: 'esm', outfile: path.join(dir, 'assets', 'test-entry.js'), logLevel: 'warning' });
  const html = await readFile(path.join(dir, 'index.html'), 'utf8');
  const replaced = html.replace(/<script type="module" src="\/assets\/app-[^"]+"><\/script>/, '<script type="module" src="/assets/test-entry.js"></script>');
  if (replaced === html) throw new Error('the built page has no application script tag');
  await writeFile(path.join(dir, 'index.html'), replaced);
  return { dir, remove: () => rm(dir, { recursive: true, force: true }) };
}

// A loopback address where nothing listens: a port taken and released at once.
export async function closedPortUrl() {
  const probe = createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return `http://127.0.0.1:${port}/`;
}

// One served dist/ and one Chromium for the tests of a file: `shared.server` and
// `shared.browser` are set before its first test and closed after its last.
export function sharedBrowser() {
  const shared = { server: null, browser: null };
  before(async () => {
    shared.server = await serveDist();
    shared.browser = await launchChromium();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.close();
  });
  return shared;
}
