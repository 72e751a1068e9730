// Benchmark (not a test): a profile after years of use. Builds the profiles with
// tests/e2e/long_profile.mjs and prints each figure beside its baseline measured in the same run:
// - answers saved: 2,000 grounded answers (five-excerpt traces) saved one turn after another
//   through the page's conversation store into a storage with WebKitGTK's quota and byte count
//   (5 MiB per origin; one byte per character of a Latin-1 text, else two: measured in the real
//   web view), then read back as after a restart;
// - in the built page in headless Chromium (the window adds nothing to these): the longest task
//   of a turn's end in a 150-turn conversation beside one with no earlier turn; the script time
//   of opening that conversation; the boot (handlers attached and the composer enabled) with
//   10,000 conversations and 100,000 minimal ones beside an empty profile's; with 2,000 knowledge
//   sources (three text files each, answered by the fake shell) the boot, the time until every
//   source is indexed again (medians of the rounds) and the longest task meanwhile; the longest
//   history-search keystroke over 10,000;
// - the bridge's JSON parse of 8 MiB, read from the last line of the Release json_parse_bench
//   when it is built (build/bench/tests/json_parse_bench), else "n/a".
//
//   node tests/bench/long_profile_bench.mjs [--rounds N] [--bound seconds a boot may take, 600]
//     [--only answers,boots,sources,turns,parse]
//
// Figures depend on the machine and its load; the load average is printed with them. The last
// line is the summary a script reads.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createConversationStore } from '../../frontend/src/persistence/stores.js';
import { launchChromium, openPage, serveDist } from '../browser/harness.mjs';
import { QuotaStorage } from '../frontend/persistence_fakes.mjs';
import { answerConversations, conversation, corpus, groundedAnswer, KEYS, knowledgeSources, manyConversations } from '../e2e/long_profile.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const args = process.argv.slice(2);
const rounds = Number(args.includes('--rounds') ? args[args.indexOf('--rounds') + 1] : 3);
const ANSWERS = 2000;
// --only boots,sources,turns: the Chromium figures of those parts alone (the others print n/a).
const only = args.includes('--only') ? new Set(args[args.indexOf('--only') + 1].split(',')) : null;
const runs = (part) => only === null || only.has(part);
const BOOT_BOUND = 1000 * Number(args.includes('--bound') ? args[args.indexOf('--bound') + 1] : 600);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value) => (Number.isFinite(value) ? `${Math.round(value)} ms` : String(value));
const log = (line) => console.log(line);

// Saves the answers turn by turn (the user message, then the answer, as the chat flow does) into
// conversations of ten turns; stops at the first failed save. Returns the answers a restart shows.
async function answersSaved() {
  const storage = new QuotaStorage();
  const quiet = { error() {} };
  const store = createConversationStore({ storage, log: quiet });
  const chunks = corpus();
  const conversations = [];
  let failedAt = null;
  for (let n = 0; n < ANSWERS && failedAt === null; n += 1) {
    if (n % 10 === 0) conversations.unshift({ id: `chat-${n}`, title: `Verifica ${n}`, preview: '', updatedAt: n, messages: [] });
    const open = conversations[0];
    const question = { role: 'user', text: `@Archivio_Locale Domanda ${n}`, runtimeText: `Domanda ${n}`, timestamp: n };
    open.messages.push(question);
    if (!(await store.save(conversations))) failedAt = n;
    open.messages.push(groundedAnswer(chunks, n, n + 1));
    // Every tenth answer and the last are saved: the count after a restart is the same as with
    // a save after each answer, at a tenth of the serialising.
    if (failedAt === null && (n % 10 === 9 || n === ANSWERS - 1) && !(await store.save(conversations))) failedAt = n;
  }
  const after = await createConversationStore({ storage, log: quiet }).list();
  const shown = after.reduce((sum, c) => sum + c.messages.filter((m) => m.role === 'assistant').length, 0);
  return { shown, failedAt, bytes: storage.used() };
}

// The boot in a fresh context: from the navigation to the last handler attached, in ms.
async function boot(browser, server, storage, extra = {}) {
  const started = performance.now();
  const opened = await openPage(browser, server, { storage, search: '?runtime=mock', timeout: BOOT_BOUND, ...extra });
  const bootMs = performance.now() - started;
  return { ...opened, bootMs };
}

async function timedBoot(browser, server, storage, { rounds: n = rounds, until = null } = {}) {
  const times = [];
  for (let i = 0; i < n; i += 1) {
    const started = performance.now();
    let opened;
    try {
      opened = await Promise.race([
        boot(browser, server, storage),
        new Promise((_, reject) => setTimeout(() => reject(new Error('boot not finished')), BOOT_BOUND).unref()),
      ]);
      if (until) await opened.page.waitForFunction(until, null, { timeout: BOOT_BOUND, polling: 200 });
      times.push(performance.now() - started);
    } catch (error) {
      times.push(`not usable after ${BOOT_BOUND / 1000} s (${error.message.split('\n')[0]})`);
    }
    // A boot given up on still runs in its context: every context goes before the next figure.
    for (const context of browser.contexts()) await context.close();
  }
  const numeric = times.filter(Number.isFinite);
  return numeric.length === times.length ? median(numeric) : times.find((t) => !Number.isFinite(t));
}

// Main-thread time in tasks (ms) so far.
async function taskMs(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return metrics.find((m) => m.name === 'TaskDuration').value * 1000;
}

// The page's long-task entries (tasks of 50 ms or more) from now on.
function watchLongTasks(page) {
  return page.evaluate(() => {
    window.__long = [];
    window.__longObserver = new PerformanceObserver((list) => window.__long.push(...list.getEntries().map((e) => e.duration)));
    window.__longObserver.observe({ type: 'longtask' });
  });
}

// The longest of them so far, those not yet delivered to the observer included; 0 when none.
function longestTask(page) {
  return page.evaluate(() => Math.max(0, ...window.__long, ...window.__longObserver.takeRecords().map((e) => e.duration)));
}

// One mock turn in the open conversation: the longest main-thread task from the send to the
// stored answer, from the page's long-task entries (tasks of 50 ms or more; 0 when none).
async function turnEnd(page, id) {
  await watchLongTasks(page);
  const before = await page.evaluate(
    ([key, conversationId]) => (JSON.parse(localStorage.getItem(key) ?? '[]').find((c) => c.id === conversationId)?.messages ?? []).length,
    [KEYS.conversations, id],
  );
  await page.fill('#composer', 'Quali penali sono previste?');
  await page.click('#send');
  await page.waitForFunction(
    ([key, conversationId, count]) => {
      const open = JSON.parse(localStorage.getItem(key) ?? '[]').find((c) => c.id === conversationId);
      return open && open.messages.length >= count + 2 && !document.querySelector('#composer').disabled;
    },
    [KEYS.conversations, id, before],
    { timeout: 120000, polling: 100 },
  );
  return longestTask(page);
}

// The script time of opening the 150-turn conversation from the history list (the open one is
// another): main-thread task time from the click until its rows are in.
async function openTime(page, rows) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const before = await taskMs(cdp);
  await page.click('.history-item:not(.active)');
  await page.waitForFunction((n) => document.querySelectorAll('#conversation .message').length === n, rows, { timeout: 120000, polling: 50 });
  return (await taskMs(cdp)) - before;
}

// The longest keystroke of typing `word` into the history search, in ms of the input handling.
async function searchKeystroke(page, word) {
  return page.evaluate((text) => {
    const field = document.querySelector('#historySearch');
    let longest = 0;
    for (let i = 1; i <= text.length; i += 1) {
      field.value = text.slice(0, i);
      const started = performance.now();
      field.dispatchEvent(new Event('input', { bubbles: true }));
      document.querySelector('#historyList').getBoundingClientRect();
      longest = Math.max(longest, performance.now() - started);
    }
    return longest;
  }, word);
}

const ratioOf = (value, base) => (Number.isFinite(value) ? (value / base).toFixed(2) : 'n/a');

// Each stored source's folder as the fake shell lists and reads it: three text files.
const SOURCE_FILES = ['nota-1.txt', 'nota-2.md', 'verbale.txt'];
const sourceReplies = {
  'plugin:fs|read_dir': SOURCE_FILES.map((name) => ({ name, isDirectory: false, isFile: true, isSymlink: false })),
  'plugin:fs|read_text_file': SOURCE_FILES.map((name, i) => ({ ok: true, text: `Verbale ${i}: la consegna dei lavori è prevista entro trenta giorni dalla firma (${name}).` })),
  recover_registered_docx_for_knowledge: [],
};

// The boot with 2,000 stored sources, each refreshed at the start: the time until the page is
// usable (handlers attached, composer enabled), until every source is indexed again, and the
// longest main-thread task in between (long-task entries of 50 ms or more; 0 when none).
async function sourcesBoot(browser, server) {
  const started = performance.now();
  try {
    const opened = await openPage(browser, server, {
      storage: { [KEYS.knowledge]: JSON.stringify(knowledgeSources(2000)) },
      replies: sourceReplies,
      search: '?runtime=mock',
      timeout: BOOT_BOUND,
    });
    const usable = performance.now() - started;
    if (await opened.page.evaluate(() => document.querySelector('#composer').disabled)) throw new Error('the composer is disabled after the boot');
    await watchLongTasks(opened.page);
    // The lists draw the rows in view; the stored list says how far the indexing is.
    await opened.page.waitForFunction(
      (key) => !JSON.parse(localStorage.getItem(key) ?? '[]').some((source) => source.status === 'indexing') && !document.querySelector('.knowledge-status.indexing'),
      KEYS.knowledge,
      { timeout: BOOT_BOUND, polling: 200 },
    );
    const settled = performance.now() - started;
    const longest = await longestTask(opened.page);
    const ready = await opened.page.evaluate((key) => JSON.parse(localStorage.getItem(key) ?? '[]').filter((source) => source.status === 'ready').length, KEYS.knowledge);
    if (ready !== 2000) throw new Error(`${ready} of 2000 sources ready`);
    return { usable, settled, longest };
  } catch (error) {
    const failed = `not usable after ${BOOT_BOUND / 1000} s (${error.message.split('\n')[0]})`;
    return { usable: failed, settled: failed, longest: Number.NaN };
  } finally {
    for (const context of browser.contexts()) await context.close();
  }
}

function parseFigures() {
  const bench = path.join(repo, 'build', 'bench', 'tests', 'json_parse_bench');
  if (!existsSync(bench)) return { line: 'json parse: json_parse_bench not built (build/bench, Release)', p1: 'n/a', p2: 'n/a' };
  const out = execFileSync(bench, { encoding: 'utf8', maxBuffer: 1 << 24 }).trim().split('\n');
  const last = out.at(-1);
  const match = /objects ([\d.]+) ms, numbers ([\d.]+) ms, string ([\d.]+) ms/.exec(last);
  return match ? { line: last, p1: match[1], p2: match[2], p3: match[3] } : { line: last, p1: 'n/a', p2: 'n/a' };
}

const load = () => os.loadavg().map((v) => v.toFixed(2)).join(' ');
log(`long profile benchmark: ${rounds} round(s), load average ${load()}, ${os.cpus().length} cores`);

const saved = runs('answers') ? await answersSaved() : { shown: 'n/a', failedAt: null, bytes: Number.NaN };
log(`answers: ${saved.shown}/${ANSWERS} shown after a restart (first failed save at answer ${saved.failedAt ?? 'none'}), stored ${(saved.bytes / 1048576).toFixed(2)} MiB of the 5 MiB quota`);

const server = await serveDist();
const browser = await launchChromium();
try {
  const empty = await timedBoot(browser, server, null);
  log(`boot, empty profile: ${ms(empty)} (baseline)`);

  let tenThousand = 'n/a';
  let sourcesRatio = 'n/a';
  let search = Number.NaN;
  if (runs('boots')) {
    const ten = { [KEYS.conversations]: JSON.stringify(manyConversations(10000)) };
    tenThousand = await timedBoot(browser, server, ten);
    log(`boot, 10,000 conversations: ${ms(tenThousand)} beside ${ms(empty)} empty`);
    const opened = await boot(browser, server, ten);
    search = await searchKeystroke(opened.page, 'pratica 99');
    log(`history search over 10,000 conversations: longest keystroke ${search.toFixed(1)} ms`);
    await opened.context.close();

    const hundred = await timedBoot(browser, server, { [KEYS.conversations]: JSON.stringify(manyConversations(100000, { minimal: true })) }, { rounds: 1 });
    log(`boot, 100,000 minimal conversations: ${ms(hundred)} beside ${ms(empty)} empty`);

  }
  if (runs('sources')) {
    // Median figures of `rounds` boots, as for the other boots; the longest task of all of them.
    const boots = [];
    for (let i = 0; i < rounds; i += 1) boots.push(await sourcesBoot(browser, server));
    const failed = boots.find((b) => !Number.isFinite(b.usable));
    const sources = failed ?? {
      usable: median(boots.map((b) => b.usable)),
      settled: median(boots.map((b) => b.settled)),
      longest: Math.max(...boots.map((b) => b.longest)),
    };
    log(
      `boot, 2,000 knowledge sources of three text files each: usable in ${ms(sources.usable)} beside ${ms(empty)} empty ` +
        `(${ratioOf(sources.usable, empty)}); every source indexed ${ms(sources.settled)} after the start, longest task meanwhile ${ms(sources.longest)}`,
    );
    sourcesRatio = ratioOf(sources.usable, empty);
  }

  // The 150-turn conversation is the older one; the newer one has no turns of its own yet.
  const chunks = corpus();
  const now = Date.now();
  const long = conversation('chat-long', 150, { chunks, updatedAt: now - 60000 });
  const fresh = { id: 'chat-fresh', title: 'Nuova conversazione', preview: '', updatedAt: now, messages: [] };
  const profile = { [KEYS.conversations]: JSON.stringify([fresh, long]) };
  const firstTurns = [];
  const longTurns = [];
  const opens = [];
  for (let i = 0; i < (runs('turns') ? rounds : 0); i += 1) {
    const s = await boot(browser, server, profile);
    firstTurns.push(await turnEnd(s.page, 'chat-fresh'));
    opens.push(await openTime(s.page, 300));
    longTurns.push(await turnEnd(s.page, 'chat-long'));
    await s.context.close();
  }
  const t1 = runs('turns') ? median(longTurns) : Number.NaN;
  const t2 = runs('turns') ? median(opens) : Number.NaN;
  if (runs('turns')) {
    log(`turn end, longest task: ${t1.toFixed(0)} ms after 150 turns beside ${median(firstTurns).toFixed(0)} ms with no earlier turn`);
    log(`opening the 150-turn conversation: ${t2.toFixed(0)} ms of script`);
  }

  const parse = runs('parse') ? parseFigures() : { line: 'json parse: not run', p1: 'n/a', p2: 'n/a' };
  log(parse.line);
  log(`long profile, knowledge: boot 2000 sources/empty ${sourcesRatio}`);
  const ratio = Number.isFinite(tenThousand) ? (tenThousand / empty).toFixed(2) : 'n/a';
  log(
    `long profile: answers saved ${saved.shown}/${ANSWERS}, turn-end 150 turns ${t1.toFixed(0)} ms, open 150 turns ${t2.toFixed(0)} ms, ` +
      `boot 10000/empty ${ratio}, search ${search.toFixed(0)} ms, parse 8MiB objects ${parse.p1} ms, parse 8MiB numbers ${parse.p2} ms`,
  );
} finally {
  await browser.close();
  await server.close();
}
