// A jsdom page built from frontend/index.html with fake platform collaborators: a controllable
// colour-scheme query, an in-memory storage and database, a fake bridge and a scripted confirm.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { createPageContext } from '../../frontend/src/boot.js';
import { catalogueEntry, MANAGED_MODEL_ID } from '../../frontend/src/models/catalogue.js';
import { createHistoryActions } from '../../frontend/src/conversation/history-actions.js';
import { bindDrawers } from '../../frontend/src/ui/drawers.js';
import { createSettings } from '../../frontend/src/ui/settings.js';
import { bindTheme } from '../../frontend/src/ui/theme.js';
import { freshDatabase, MemoryStorage, recordingLog, storedConversations } from './persistence_fakes.mjs';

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

// `indexedDB` is the page's database (a fresh one unless given: pass the same one again to see
// the page after a restart).
export function pageContext({ storage = new MemoryStorage(), indexedDB = freshDatabase(), width, dark, confirmAnswers = [], os } = {}) {
  const { win, scheme } = pageWindow({ width, dark });
  const log = recordingLog();
  const questions = [];
  const downloads = [];
  const ctx = createPageContext({
    startModel: catalogueEntry(MANAGED_MODEL_ID),
    window: win,
    document: win.document,
    storage,
    indexedDB,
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
  return { ctx, win, scheme, storage, indexedDB, log, questions, downloads };
}

// A stand-in feature: every method it is asked for is `call(name, args)`; `bind` is its own.
export function fakeFeature(call = () => undefined, bind = () => {}) {
  return new Proxy(
    {},
    {
      get(target, name) {
        if (name === 'bind') return bind;
        if (typeof name !== 'string' || name === 'then') return undefined;
        return (...args) => call(name, args);
      },
    },
  );
}

// The features in the order the page binds them (app.js).
const BIND_ORDER = ['runtime', 'conversation', 'chat', 'composer', 'directives', 'models', 'theme', 'history', 'settings', 'diagnostics', 'knowledge', 'drawers'];
const WIDGETS = new Set(['theme', 'history', 'settings', 'drawers']);

// The boot's feature list: the `given` features by name, the page's own widgets (theme, history,
// settings, drawers) real over the given features, and `fake(name)` for every other feature.
export function pageFeatures(ctx, given = {}, fake = () => fakeFeature()) {
  const f = {};
  for (const name of BIND_ORDER) if (!WIDGETS.has(name)) f[name] = given[name] ?? fake(name);
  f.theme = given.theme ?? { bind: () => bindTheme(ctx) };
  f.history = given.history ?? createHistoryActions(ctx, { conversation: f.conversation });
  f.settings = given.settings ?? createSettings(ctx, { diagnostics: f.diagnostics });
  f.drawers = given.drawers ?? { bind: () => bindDrawers(ctx) };
  return BIND_ORDER.map((name) => [name, f[name]]);
}

// Features that record the name of each method called on them; `override` gives some a body.
// The conversation's binding attaches the new-conversation button, the models' sets up the
// Model Manager, as the real ones do; `given` replaces features as pageFeatures takes them.
export function recordingFeatures(ctx, calls, override = {}, given = {}) {
  const record = (name, args) => {
    calls.push(name);
    return override[name] ? override[name](...args) : undefined;
  };
  const conversation = fakeFeature(record, () => ctx.el.newChat.addEventListener('click', () => conversation.newConversation()));
  const models = fakeFeature(record, () => models.setupModelManager());
  return pageFeatures(ctx, { conversation, models, ...given }, () => fakeFeature(record));
}

export const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

// Waits for a condition (or a promise of one) the page reaches asynchronously on real timers, with
// a generous bound.
export async function until(condition, what, ms = 60000) {
  const deadline = Date.now() + ms;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
}

// Waits until the conversations stored in `indexedDB` pass `check`; gives them.
export async function untilStored(indexedDB, check, what, ms = 60000) {
  let list;
  await until(async () => check((list = await storedConversations(indexedDB))), what, ms);
  return list;
}
