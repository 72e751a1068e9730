// A jsdom page built from frontend/index.html with fake platform collaborators: a controllable
// colour-scheme query, an in-memory storage, a fake bridge and a scripted confirm.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { createPageContext } from '../../frontend/src/boot.js';
import { MemoryStorage, recordingLog } from './store_fakes.mjs';

const require = createRequire(new URL('../../frontend/package.json', import.meta.url));
const { JSDOM } = require('jsdom');
const html = readFileSync(fileURLToPath(new URL('../../frontend/index.html', import.meta.url)), 'utf8');

export function schemeQuery(dark = false) {
  const listeners = new Set();
  return {
    matches: dark,
    addEventListener: (type, fn) => listeners.add(fn),
    removeEventListener: (type, fn) => listeners.delete(fn),
    set(next) {
      this.matches = next;
      for (const fn of listeners) fn({ matches: next });
    },
  };
}

export function pageWindow({ width = 1440, dark = false } = {}) {
  const dom = new JSDOM(html, { pretendToBeVisual: true, url: 'http://127.0.0.1/' });
  const win = dom.window;
  const scheme = schemeQuery(dark);
  win.matchMedia = () => scheme;
  Object.defineProperty(win, 'innerWidth', { value: width, writable: true, configurable: true });
  return { win, scheme };
}

export function fakeBridge(os = 'linux') {
  return { getOS: async () => os, isNative: () => false };
}

export function pageContext({ storage = new MemoryStorage(), width, dark, confirmAnswers = [], os } = {}) {
  const { win, scheme } = pageWindow({ width, dark });
  const log = recordingLog();
  const questions = [];
  const downloads = [];
  const ctx = createPageContext({
    window: win,
    document: win.document,
    storage,
    bridge: fakeBridge(os),
    confirm: (q) => {
      questions.push(q);
      return confirmAnswers.length > 0 ? confirmAnswers.shift() : false;
    },
    download: (name, text, type) => downloads.push({ name, text, type }),
    now: () => 1_700_000_000_000,
    random: () => 0.5,
    log,
  });
  return { ctx, win, scheme, storage, log, questions, downloads };
}

// Later pieces that record their calls; `override` replaces some of them.
export function recordingParts(calls, override = {}) {
  return new Proxy(
    {},
    {
      get(target, name) {
        if (typeof name !== 'string') return undefined;
        return (...args) => {
          calls.push(name);
          return override[name] ? override[name](...args) : undefined;
        };
      },
    },
  );
}

export const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

// Waits for a condition the page reaches asynchronously on real timers, with a generous bound.
export async function until(condition, what, ms = 60000) {
  const deadline = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
}
