// Benchmark (not a test): a profile after years of use. Builds the profiles with
// tests/e2e/long_profile.mjs and prints each figure beside its baseline measured in the same run:
// - in the real window (velt_local, the Release build/bench/velt_local unless VELT_BINARY names
//   another; run under xvfb-run): 2,000 grounded answers, each with five passages of 1,600 to
//   1,800 characters distinct from every other (17 M characters of accented Italian), saved
//   through the page's import into its database, and how many answers and passages a restart
//   reads back identical; the boot (navigation to the page's "Pagina avviata") with that profile
//   and with 10,000 conversations beside an empty profile's (medians of the rounds), and the web
//   process's memory (PSS) with that profile open beside an empty profile's; the longest task of a
//   turn's end (save included) after 150 turns beside one with no earlier turn (the largest gap
//   between ticks of a 0 ms timer in the page);
// - in the built page in headless Chromium: the script time of opening the 150-turn conversation;
//   the boot with 100,000 minimal conversations beside an empty profile's; with 2,000 knowledge
//   sources (three text files each, answered by the fake shell) the boot, the time until every
//   source is indexed again (medians of the rounds) and the longest task meanwhile; the longest
//   history-search keystroke over 10,000;
// - the bridge's JSON parse of 8 MiB, read from the last line of the Release json_parse_bench
//   when it is built (build/bench/tests/json_parse_bench), else "n/a".
//
//   xvfb-run -a node tests/bench/long_profile_bench.mjs [--rounds N] [--bound seconds a boot may
//     take, 600] [--only answers,boots,sources,turns,parse]
//
// Figures depend on the machine and its load; the load average is printed with them. The last
// line is the summary a script reads.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, openPage, serveDist } from '../browser/harness.mjs';
import { conversation, corpus, distinctAnswerConversations, KEYS, knowledgeSources, manyConversations, passagesOf } from '../e2e/long_profile.mjs';
import { childrenOf } from '../e2e/stand_in.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
process.env.VELT_BINARY ??= path.join(repo, 'build', 'bench', 'velt_local');
const { click, importHistory, startApp, storedConversations, turnEnded, type, waitFor } = await import('../e2e/harness.mjs');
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

// The real window. Every start gets its own profile folder (kept across its restarts) and writes
// the page's console to its output, where the boot's end shows as "Pagina avviata".
const PAGE_ENV = { VELT_PAGE_CONSOLE: 'stdout' };
const booted = async (app) => (await app.output()).split('Pagina avviata').length - 1;

// Starts the application on `dir` and opens the page in the development runtime once its first
// boot has ended (a page that goes away with a database transaction in flight leaves the web
// view's database unable to run another one until the application ends).
async function openWindow(dir) {
  const app = await startApp({ dir, env: PAGE_ENV });
  await waitFor(async () => (await booted(app)) >= 1, BOOT_BOUND, 20);
  await reboot(app);
  return app;
}

// Loads the page again in the development runtime: ms from the navigation to its boot's end.
async function reboot(app) {
  const before = await booted(app);
  const url = `${(await app.command('GET', '/url')).split('?')[0]}?runtime=mock`;
  const started = performance.now();
  await app.command('POST', '/url', { url });
  await waitFor(async () => (await booted(app)) > before, BOOT_BOUND, 5);
  return performance.now() - started;
}

async function medianBoot(app) {
  const times = [];
  for (let i = 0; i < rounds; i += 1) times.push(await reboot(app));
  return median(times);
}

// The proportional memory of the web view's page processes, in MiB.
async function webProcessMiB(app) {
  const all = [await app.pid()];
  for (let i = 0; i < all.length; i += 1) for (const child of await childrenOf(all[i])) all.push(child.pid);
  let kib = 0;
  for (const pid of all) {
    const comm = (await readFile(`/proc/${pid}/comm`, 'utf8').catch(() => '')).trim();
    if (!comm.startsWith('WebKitWebProces')) continue;
    const rollup = await readFile(`/proc/${pid}/smaps_rollup`, 'utf8').catch(() => '');
    kib += Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
  }
  return kib / 1024;
}

// The longest gap between ticks of a 0 ms timer in the page, from now until it is read.
const WATCH_GAPS = `window.__gap = 0; let last = performance.now();
  const tick = () => { const now = performance.now(); window.__gap = Math.max(window.__gap, now - last); last = now; window.__gapTimer = setTimeout(tick, 0); };
  window.__gapTimer = setTimeout(tick, 0);`;
const READ_GAP = 'clearTimeout(window.__gapTimer); return window.__gap;';

// One turn in the open conversation, as a person sends it: the longest task from the send to
// the end of the turn, its answer saved.
async function windowTurn(app) {
  const rows = await app.execute("return document.querySelectorAll('#conversation .message').length");
  await app.execute(WATCH_GAPS);
  await type(app, '#composer', 'Quali penali sono previste?');
  await click(app, '#send');
  await turnEnded(app, rows + 2);
  return app.execute(READ_GAP);
}

async function exportFile(dir, conversations) {
  const file = path.join(dir, 'cronologia.json');
  await writeFile(file, JSON.stringify({ exportedAt: new Date().toISOString(), app: 'Chat locale — Velt', version: 2, conversations }));
  return file;
}

// The figures of the real window; a part not asked for gives n/a.
async function windowFigures() {
  const work = await mkdtemp(path.join(os.tmpdir(), 'velt-bench-long-'));
  const figures = { answers: 'n/a', passages: 'n/a', empty: Number.NaN, answersBoot: Number.NaN, tenThousand: Number.NaN, emptyMiB: Number.NaN, answersMiB: Number.NaN, turn: Number.NaN, firstTurn: Number.NaN };
  const started = [];
  const open = async (name) => {
    const app = await openWindow(path.join(work, name));
    started.push(app);
    return app;
  };
  const close = async (app) => {
    started.splice(started.indexOf(app), 1);
    await app.stop();
  };
  try {
    let app = await open('answers');
    figures.empty = await medianBoot(app);
    figures.emptyMiB = await webProcessMiB(app);
    log(`window: boot, empty profile ${ms(figures.empty)} (baseline), web process ${figures.emptyMiB.toFixed(0)} MiB`);
    if (runs('answers') || runs('boots')) {
      const profile = distinctAnswerConversations(ANSWERS, 10);
      const expected = passagesOf(profile);
      const notice = await importHistory(app, await exportFile(path.join(work, 'answers'), profile), BOOT_BOUND);
      log(`window: 2,000 answers imported: ${notice}`);
      await close(app);
      app = await open('answers');
      // The boots and the memory first: reading every record back below fills the page's heap.
      figures.answersBoot = await medianBoot(app);
      figures.answersMiB = await webProcessMiB(app);
      const stored = await storedConversations(app);
      const read = passagesOf(stored);
      figures.answers = stored.flatMap((c) => c.messages).filter((m) => m.role === 'assistant').length;
      figures.passages = expected.filter((p, n) => read[n] && read[n][0] === p[0] && read[n][1] === p[1] && read[n][2] === p[2]).length;
      const characters = expected.reduce((sum, p) => sum + p[1].length, 0);
      log(`window: after a restart, answers ${figures.answers}/${ANSWERS}, passages kept ${figures.passages}/${expected.length} (${(characters / 1e6).toFixed(1)} M characters)`);
      log(`window: boot, 2,000 answers ${ms(figures.answersBoot)} beside ${ms(figures.empty)} empty (${ratioOf(figures.answersBoot, figures.empty)}); web process ${figures.answersMiB.toFixed(0)} MiB beside ${figures.emptyMiB.toFixed(0)} MiB empty (+${(figures.answersMiB - figures.emptyMiB).toFixed(0)} MiB)`);
    }
    await close(app);

    if (runs('boots')) {
      app = await open('ten-thousand');
      // Written as an earlier page kept the history: the next boot takes it into the database.
      await app.execute('localStorage.setItem(arguments[0], arguments[1])', [KEYS.conversations, JSON.stringify(manyConversations(10000))]);
      await reboot(app);
      const count = await storedConversations(app, (list) => list.length);
      figures.tenThousand = await medianBoot(app);
      log(`window: boot, ${count} conversations ${ms(figures.tenThousand)} beside ${ms(figures.empty)} empty (${ratioOf(figures.tenThousand, figures.empty)})`);
      await close(app);
    }

    if (runs('turns')) {
      // The 150-turn conversation is the newest: the boot opens it.
      app = await open('turns');
      await importHistory(app, await exportFile(path.join(work, 'turns'), [conversation('chat-long', 150, { chunks: corpus(), updatedAt: Date.now() })]), BOOT_BOUND);
      await close(app);
      app = await open('turns');
      const long = [];
      for (let i = 0; i < rounds; i += 1) long.push(await windowTurn(app));
      const first = [];
      for (let i = 0; i < rounds; i += 1) {
        await click(app, '#newChat');
        first.push(await windowTurn(app));
      }
      figures.turn = median(long);
      figures.firstTurn = median(first);
      log(`window: turn end, longest task ${ms(figures.turn)} after 150 turns beside ${ms(figures.firstTurn)} with no earlier turn`);
      await close(app);
    }
  } finally {
    for (const app of started) await app.stop();
    await rm(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  }
  return figures;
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

const real = await windowFigures();

const server = await serveDist();
const browser = await launchChromium();
try {
  const empty = await timedBoot(browser, server, null);
  log(`boot, empty profile: ${ms(empty)} (baseline)`);

  let sourcesRatio = 'n/a';
  let search = Number.NaN;
  if (runs('boots')) {
    const ten = { [KEYS.conversations]: JSON.stringify(manyConversations(10000)) };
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

  // The 150-turn conversation is the older one, opened from the history list.
  const now = Date.now();
  const long = conversation('chat-long', 150, { chunks: corpus(), updatedAt: now - 60000 });
  const fresh = { id: 'chat-fresh', title: 'Nuova conversazione', preview: '', updatedAt: now, messages: [] };
  const profile = { [KEYS.conversations]: JSON.stringify([fresh, long]) };
  const opens = [];
  for (let i = 0; i < (runs('turns') ? rounds : 0); i += 1) {
    const s = await boot(browser, server, profile);
    opens.push(await openTime(s.page, 300));
    await s.context.close();
  }
  const t2 = runs('turns') ? median(opens) : Number.NaN;
  if (runs('turns')) log(`opening the 150-turn conversation: ${t2.toFixed(0)} ms of script`);

  const parse = runs('parse') ? parseFigures() : { line: 'json parse: not run', p1: 'n/a', p2: 'n/a' };
  log(parse.line);
  log(`long profile, knowledge: boot 2000 sources/empty ${sourcesRatio}`);
  log(
    `long profile, window: boot 2000 answers/empty ${ratioOf(real.answersBoot, real.empty)}, ` +
      `web process 2000 answers/empty +${(real.answersMiB - real.emptyMiB).toFixed(0)} MiB`,
  );
  const ratio = ratioOf(real.tenThousand, real.empty);
  log(
    `long profile: answers saved ${real.answers}/${ANSWERS}, passages kept ${real.passages}/${ANSWERS * 5}, turn-end 150 turns ${real.turn.toFixed(0)} ms, open 150 turns ${t2.toFixed(0)} ms, ` +
      `boot 10000/empty ${ratio}, search ${search.toFixed(0)} ms, parse 8MiB objects ${parse.p1} ms, parse 8MiB numbers ${parse.p2} ms`,
  );
} finally {
  await browser.close();
  await server.close();
}
