// Benchmark (not a test): generated knowledge folders of 300, 1,200 and 5,000 files (TXT/Markdown
// and one DOCX in six, about 25,000 characters of text each, 30 MB at 1,200) added to the real
// application through its knowledge dialog, as a person adds them (WebDriver clicks; the folder
// dialog answered by the automation-only pick hook), then refreshed with "↻" while nothing
// changed. One application per folder. For each folder it prints the time from the click to
// "Pronto" the first time and on each unchanged refresh, and beside every refresh, measured just
// before it on the same files:
//   - the floor: reading every file and hashing its bytes with SHA-256;
//   - a plain Node.js script that reads every text file and every DOCX's bytes, hashes each DOCX
//     and reads its cached text from the application's store (what a refresh answered from the
//     cache must read), then builds Velt's own Document Store of those texts;
//   - the same script building a MiniSearch index of the texts instead.
// (MiniSearch only up to 1,200 files: at 5,000 its run takes longer than the refreshes.)
// Then the CPU time of the application's processes during each refresh, the page's longest
// main-thread task while it indexes (seen by a probe in the page that records the largest gap
// between the ticks of a 0 ms timer; WebKitGTK has no long-task entries, and on a loaded machine
// the gap also holds the time the thread waited for a processor), the peak proportional memory
// (PSS) of the application with all its web-view processes over the first indexing and the
// refreshes (and in each of those phases) beside that of the Node.js script with Velt's store (run alone in a process of its
// own), and, from 1,200 files on, the split of one unchanged refresh: each kind of bridge call
// the scan and the recovery make, made again alone from the page, and the page's Document Store
// building the index of the same texts in the page. Every figure is printed as soon as it is
// known; the last two lines give the ratios:
//   knowledge refresh 1200 files: refresh/floor R0, refresh/node+store R1, refresh/node+minisearch R2,
//   first/node+store R3, longest task T ms, per-file 300->1200 G%
//   knowledge refresh 5000 files: refresh/node+store R, memory/node+store M, longest task T ms,
//   1200->5000 G %, docx import 1200->5000 D % (CPU C %, against the reference call A %)
// (D: the change of the cost of one DOCX import answered from the cache, 200 records against 833;
// each the median of five passes of the folder's imports made one after the other from the page;
// in brackets the same change of the processor time of the application's processes per pass and
// import, and of the import's time against a reference call made right after each import.)
//
//   unshare -n bash -c 'ip link set lo up; xvfb-run -a node tests/bench/knowledge_index_bench.mjs
//       [--rounds N] [--sizes 300,1200,5000]'
//
// `--sizes` picks the folder sizes (files, one in six a DOCX); a ratio line is printed for each
// size whose neighbours it names ran. The application is VELT_BINARY, else build/bench/velt_local
// (a Release build) when it exists, else the debug build. Goals (ratios in one run, so at any
// load): R1 <= 1.5, R2 <= 0.5, R3 <= 2, T <= 100 ms, G within +-25 %; at 5,000 R <= 1.5, M <= 1.5,
// T <= 100 ms, G and D within +-25 %. Figures depend on the machine and its load; the load average
// is printed with them.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { docx } from '../e2e/docx.mjs';
import { documentText, seededRandom } from '../frontend/retrieval_corpus.mjs';
import { createDocumentStore } from '../../frontend/src/retrieval/store.js';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const CHILD_FLAG = '--node-store-child';
const require = createRequire(path.join(repo, 'frontend', 'package.json'));

// The Node.js script with Velt's store run alone, so that its memory is its own: the job file
// named after the flag holds the folder, the files, the registered DOCX records and the source.
// It prints its PSS (KiB) once the store is built, while the store is still held.
if (process.argv[2] === CHILD_FLAG) {
  const job = JSON.parse(await readFile(process.argv[3], 'utf8'));
  const store = await nodeStore(job.folder, job.files, new Map(job.records.map((r) => [r.originalPath, r])), job.source);
  console.log(JSON.stringify({ pssKiB: pssKiB(process.pid), documents: store.documents.size }));
  process.exit(0);
}

const release = path.join(repo, 'build', 'bench', 'velt_local');
if (!process.env.VELT_BINARY && existsSync(release)) process.env.VELT_BINARY = release;
const { binary, click, startApp, waitFor } = await import('../e2e/harness.mjs');

const args = process.argv.slice(2);
const rounds = Number(args.includes('--rounds') ? args[args.indexOf('--rounds') + 1] : 3);
// Each size: its files, one in six a DOCX.
const COUNTS = (args.includes('--sizes') ? args[args.indexOf('--sizes') + 1] : '300,1200,5000').split(',').map(Number);
assert.ok(COUNTS.every((count) => Number.isInteger(count) && count >= 6), '--sizes takes file counts of at least 6, comma-separated');
const sizeOf = (count) => ({ text: count - Math.floor(count / 6), docx: Math.floor(count / 6) });
// MiniSearch up to this many files.
const MINISEARCH_UP_TO = 1200;
// Passes of the DOCX imports behind D (an odd number: the median is one of them).
const IMPORT_PASSES = 5;
const CHARS_PER_FILE = 25000;
const BOUND = 30 * 60 * 1000;
const MiniSearch = require('minisearch');

const work = await mkdtemp(path.join(os.tmpdir(), 'velt-bench-knowledge-'));

// A folder: text files in ten subfolders (three in ten Markdown), DOCX files in four, each about
// CHARS_PER_FILE characters of Italian-vocabulary text. Returns every file's path and text.
async function generate(folder, { text: textFiles, docx: docxFiles }) {
  const random = seededRandom(20);
  const files = [];
  const size = () => Math.round(CHARS_PER_FILE * (0.5 + random()));
  for (let i = 0; i < textFiles; i += 1) {
    const file = path.join(folder, `cartella-${i % 10}`, `nota-${i + 1}.${random() < 0.3 ? 'md' : 'txt'}`);
    files.push({ file, text: documentText(random, size()) });
  }
  for (let i = 0; i < docxFiles; i += 1) {
    const file = path.join(folder, `contratti-${i % 4}`, `contratto-${i + 1}.docx`);
    const paragraphs = documentText(random, size()).split(/(?:\r?\n){2,}/).map((p) => p.replace(/\r?\n/g, ' '));
    files.push({ file, text: paragraphs.join('\n'), paragraphs });
  }
  for (const { file, text, paragraphs } of files) {
    await mkdir(path.dirname(file), { recursive: true });
    await writeFile(file, paragraphs ? docx(...paragraphs) : text);
  }
  return files;
}

// Reads every file and hashes its bytes, one after the other as the scan goes.
function floorMs(files) {
  const started = performance.now();
  let bytes = 0;
  for (const { file } of files) {
    const data = readFileSync(file);
    createHash('sha256').update(data).digest('hex');
    bytes += data.length;
  }
  return { ms: performance.now() - started, bytes };
}

// The registered DOCX documents of the application's store, by original path: their id and the
// path of their cached text.
async function registeredDocx(app) {
  const registry = path.join(app.xdg.XDG_DATA_HOME, 'app.velt.local', 'knowledge-cache', 'registry-v1');
  const records = new Map();
  for (const name of await readdir(registry)) {
    if (!name.endsWith('.json')) continue;
    const record = JSON.parse(await readFile(path.join(registry, name), 'utf8'));
    records.set(record.originalPath, record);
  }
  return records;
}

// What a plain Node.js script reads for a refresh answered from the cache: every text file as
// UTF-8, every DOCX's bytes with their SHA-256 and its cached text. Returns the entries, as the
// scan hands them to the Document Store.
async function nodeRead(folder, files, records) {
  const entries = [];
  for (const { file } of files) {
    const name = path.basename(file);
    const entry = { path: file, relativePath: path.relative(folder, file), name };
    if (name.endsWith('.docx')) {
      const record = records.get(file);
      createHash('sha256').update(await readFile(file)).digest('hex');
      entries.push({ ...entry, text: await readFile(record.cachedTextPath, 'utf8'), documentId: record.documentId, originalPath: file });
    } else {
      entries.push({ ...entry, text: await readFile(file, 'utf8') });
    }
  }
  return entries;
}

// The script with Velt's own Document Store, and the same with MiniSearch: time of the whole.
async function nodeStore(folder, files, records, source) {
  const entries = await nodeRead(folder, files, records);
  const store = createDocumentStore();
  const counts = await store.indexSource(source, entries);
  assert.equal(counts.documentCount, files.length);
  return store;
}

async function nodeStoreMs(folder, files, records, source) {
  const started = performance.now();
  await nodeStore(folder, files, records, source);
  return performance.now() - started;
}

// The PSS (KiB) of one process, or 0 once it has ended.
function pssKiB(pid) {
  try {
    const line = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').split('\n').find((l) => l.startsWith('Pss:'));
    return line ? Number(line.split(/\s+/)[1]) : 0;
  } catch {
    return 0;
  }
}

// Every process's command name, parent and CPU time (ms) so far, by pid.
const TICK_MS = 10;
function processStats() {
  const stats = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      stats.set(Number(name), { comm, ppid: Number(fields[1]), cpu: (Number(fields[11]) + Number(fields[12])) * TICK_MS });
    } catch {
      // ended while we looked
    }
  }
  return stats;
}

// The pids of `stats` below `rootPid` (itself included).
function processTree(rootPid, stats = processStats()) {
  const below = (pid) => {
    for (let at = pid; at > 1 && stats.has(at); at = stats.get(at).ppid) if (at === rootPid) return true;
    return false;
  };
  return [...stats.keys()].filter(below);
}

// Samples the PSS of the process tree of `rootPid` every `everyMs` until `stop()`, which gives the
// peak in MiB and the peak of each kind of process (the root as "application", the others by
// command name). `phase()` gives the peak (MiB) since the last `phase()` or the start.
function pssPeak(rootPid, everyMs = 200) {
  let peak = 0;
  let phasePeak = 0;
  const peaks = {};
  const sample = () => {
    const stats = processStats();
    let sum = 0;
    for (const pid of processTree(rootPid, stats)) {
      const kib = pssKiB(pid);
      const key = pid === rootPid ? 'application' : stats.get(pid).comm;
      peaks[key] = Math.max(peaks[key] ?? 0, kib / 1024);
      sum += kib;
    }
    peak = Math.max(peak, sum);
    phasePeak = Math.max(phasePeak, sum);
  };
  sample();
  const timer = setInterval(sample, everyMs);
  return {
    phase() {
      sample();
      const value = phasePeak / 1024;
      phasePeak = 0;
      return value;
    },
    stop() {
      sample();
      clearInterval(timer);
      return { total: peak / 1024, byProcess: peaks };
    },
  };
}

// The peak PSS (MiB) of the Node.js script with Velt's store, run in a process of its own.
async function nodeStorePeakMiB(folder, files, records, source) {
  const job = path.join(work, 'node-store-job.json');
  await writeFile(job, JSON.stringify({ folder, files: files.map(({ file }) => ({ file })), records: [...records.values()], source }));
  const child = spawn(process.execPath, [fileURLToPath(import.meta.url), CHILD_FLAG, job], { stdio: ['ignore', 'pipe', 'inherit'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  const watch = pssPeak(child.pid, 50);
  const status = await new Promise((resolve) => child.once('exit', resolve));
  const sampled = watch.stop().total;
  assert.equal(status, 0, 'the Node.js script with the store ran');
  const reported = JSON.parse(output.trim().split('\n').at(-1));
  assert.equal(reported.documents, files.length);
  return Math.max(sampled, reported.pssKiB / 1024);
}

async function nodeMiniSearchMs(folder, files, records) {
  const started = performance.now();
  const entries = await nodeRead(folder, files, records);
  const index = new MiniSearch({ fields: ['name', 'text'], idField: 'path' });
  index.addAll(entries);
  assert.equal(index.documentCount, files.length);
  return performance.now() - started;
}

// The CPU time (ms) used so far by the application's process and by each kind of process below
// it (the web view's web content and network processes), by command name; and, for the
// application and the web content process, the time their main thread spent runnable but
// waiting for a processor (a loaded machine's share of the wall time and of the task gaps).
function cpuByProcess(rootPid) {
  const stats = processStats();
  const tree = new Set(processTree(rootPid, stats));
  const out = {};
  for (const [pid, { comm, cpu }] of stats) {
    if (!tree.has(pid)) continue;
    const key = pid === rootPid ? 'application' : comm;
    out[key] = (out[key] ?? 0) + cpu;
    if (key !== 'application' && key !== 'WebKitWebProces') continue;
    try {
      const waited = Number(readFileSync(`/proc/${pid}/schedstat`, 'utf8').split(' ')[1]) / 1e6;
      out[`${key} main thread waiting`] = (out[`${key} main thread waiting`] ?? 0) + waited;
    } catch {
      // ended while we looked
    }
  }
  return out;
}

const cpuSince = (before, after) => Object.fromEntries(Object.entries(after).map(([k, v]) => [k, v - (before[k] ?? 0)]).filter(([, v]) => v > 0));

// The page's probe: the largest gap between ticks of a 0 ms timer, clicks on buttons and every
// change of the first source's status line, each with its time and the largest gap so far.
const PROBE = `
  const b = (window.__bench = { clicks: [], marks: [], longest: 0 });
  let last = performance.now();
  (function tick() {
    const now = performance.now();
    if (now - last > b.longest) b.longest = now - last;
    last = now;
    setTimeout(tick, 0);
  })();
  b.reset = () => { b.longest = 0; last = performance.now(); };
  document.addEventListener('click', (event) => {
    const button = event.target.closest('button');
    b.clicks.push({ t: performance.now(), name: button ? button.id || button.title : '' });
  }, true);
  const list = document.getElementById('knowledgeList');
  let shown = '';
  new MutationObserver(() => {
    const meta = list.querySelector('.knowledge-meta');
    const text = meta ? meta.textContent : '';
    if (text !== shown) {
      shown = text;
      b.marks.push({ t: performance.now(), text, longest: b.longest });
    }
  }).observe(list, { childList: true, subtree: true, characterData: true });
  return typeof PerformanceObserver === 'function' && (PerformanceObserver.supportedEntryTypes || []).includes('longtask');`;

// From the last click on `name` to the first status line after it that is not "In corso":
// the time, the line and the longest task in between.
async function untilSettled(app, name) {
  return waitFor(async () => {
    const { clicks, marks } = await app.execute('return window.__bench');
    const clicked = clicks.filter((c) => c.name === name).at(-1);
    if (!clicked) return null;
    const settled = marks.find((m) => m.t > clicked.t && !m.text.startsWith('In corso'));
    return settled ? { ms: settled.t - clicked.t, text: settled.text, longest: settled.longest } : null;
  }, BOUND, 200);
}

// The scan's bridge calls of one kind made again in the page, in the scan's order, timed: the
// listings with the text reads and their decoding ("reads"), the listings with the text reads
// naming the digests the reads gave, as a refresh reads ("held reads"), the listings with the DOCX imports
// ("imports"), or the recovery as the refresh asks for it (the cached texts of missing originals
// only); or the page's Document Store (bundled from its sources and loaded
// into the page) building the index of what the reads and imports kept ("build"). Each with the
// longest task seen meanwhile.
const SPLIT = `
  const done = arguments[arguments.length - 1];
  const [root, sourceId, kind, reference] = arguments;
  const invoke = window.__VELT_INTERNALS__.invoke;
  const t = { listings: 0, reads: 0, calls: 0, decoding: 0, imports: 0, reference: 0, recovery: 0, build: 0 };
  const kept = (window.__benchEntries ??= []);
  const digests = new Map(kept.filter((entry) => entry.sha256).map((entry) => [entry.path, entry.sha256]));
  const timed = async (key, work) => { const s = performance.now(); const v = await work(); t[key] += performance.now() - s; return v; };
  const decode = (base64) => {
    const s = performance.now();
    const binary = atob(base64);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
    const text = new TextDecoder().decode(bytes);
    t.decoding += performance.now() - s;
    return text;
  };
  async function visit(folder) {
    let pending = null;
    const entries = await timed('listings', () => invoke('plugin:fs|read_dir', { path: folder }));
    for (const entry of entries) {
      const file = folder + '/' + entry.name;
      if (entry.isDirectory) { await visit(file); continue; }
      if (entry.name.endsWith('.docx')) {
        if (kind !== 'imports' && kind !== 'import pass') continue;
        const reply = await timed('imports', () => invoke('import_docx_for_knowledge', { path: file, sourceId }));
        if (kind === 'imports') kept.push({ path: file, relativePath: file.slice(root.length + 1), name: entry.name, ...reply });
        if (reference) await timed('reference', () => invoke('plugin:fs|read_text_file', { paths: [reference] }));
        continue;
      }
      if (kind !== 'reads' && kind !== 'held reads') continue;
      (pending ??= []).push({ file, name: entry.name });
    }
    // The folder's text files, as the scan reads them: many to a call (each answer may stop short
    // of its list), one call at a time here; "held reads" name beside each file the digest the
    // reads before gave it, as a refresh does, and keep nothing.
    while (pending && pending.length > 0) {
      const batch = pending.splice(0, kind === 'held reads' ? 256 : 64);
      const args = { paths: batch.map((b) => b.file) };
      if (kind === 'held reads') args.held = batch.map((b) => digests.get(b.file) ?? null);
      const replies = await timed('reads', () => invoke('plugin:fs|read_text_file', args));
      pending.unshift(...batch.slice(replies.length));
      t.calls += 1;
      if (kind === 'held reads') continue;
      replies.forEach((reply, i) => {
        const text = reply.text ?? decode(reply.value);
        kept.push({ path: batch[i].file, relativePath: batch[i].file.slice(root.length + 1), name: batch[i].name, text, sha256: reply.sha256 });
      });
    }
  }
  window.__bench.reset();
  const work = {
    recovery: () => timed('recovery', () => invoke('recover_registered_docx_for_knowledge', { sourceId, folderPath: root, missingTextsOnly: true })),
    build: () => timed('build', () => {
      const { createDocumentStore, createTaskYield } = window.__benchStore;
      const store = createDocumentStore({ yieldToPage: createTaskYield(window) });
      return store.indexSource({ id: sourceId, name: 'Archivio_Bench' }, kept);
    }),
  }[kind] ?? (() => visit(root));
  work()
    .then(() => done({ ...t, longest: window.__bench.longest }), (error) => done({ error: String(error) }));`;

// The Document Store and the page's way of yielding, bundled as window.__benchStore.
async function storeBundle() {
  const { build } = require('esbuild');
  const contents = "export { createDocumentStore } from './retrieval/store.js'; export { createTaskYield } from './tasks.js';";
  const out = await build({
    stdin: { contents, resolveDir: path.join(repo, 'frontend', 'src'), loader: 'js' },
    bundle: true, format: 'iife', globalName: '__benchStore', write: false, target: 'es2022',
  });
  return `${out.outputFiles[0].text}; window.__benchStore = __benchStore;`;
}

async function splitOf(app, folder, kind, sourceId, pid, reference = null) {
  const before = cpuByProcess(pid);
  const started = performance.now();
  const t = await app.executeAsync(SPLIT, [folder, sourceId, kind, reference]);
  assert.equal(t.error, undefined, t.error);
  return { ...t, wall: performance.now() - started, cpu: cpuSince(before, cpuByProcess(pid)) };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value) => `${Math.round(value)} ms`;
const load = () => os.loadavg().map((l) => l.toFixed(1)).join(' ');
const cpuText = (cpu) => Object.entries(cpu).map(([k, v]) => `${k} ${ms(v)}`).join(', ');

// One folder of `count` files in a fresh application: the first indexing, then `rounds`
// unchanged refreshes, each after the floor and the Node.js scripts on the same files, and the
// peak memory of both. Prints each figure when it is known; with `split`, the split of a refresh
// too.
async function measure(count, { split = false } = {}) {
  const size = sizeOf(count);
  const folder = path.join(work, `Archivio_${count}`);
  const files = await generate(folder, size);
  const textChars = files.reduce((sum, f) => sum + f.text.length, 0);
  const say = (line) => console.log(`[${count}] ${line}`);
  const app = await startApp({ env: { VELT_TEST_PICK_FOLDER: folder } });
  try {
    // Scripts run as long as this bench allows, not WebDriver's default 30 s.
    await app.command('POST', '/timeouts', { script: BOUND });
    await waitFor(async () => ['OFFLINE', 'PRONTO'].includes(await app.execute("return document.getElementById('runtimeStatus').textContent")), 60000);
    const longTaskApi = await app.execute(PROBE);
    const pid = await app.pid();
    say(`folder: ${size.text} TXT/Markdown + ${size.docx} DOCX files, ${(textChars / 1e6).toFixed(1)} M characters of text; application ${binary}; load average ${load()}, ${os.cpus().length} CPUs`);

    await click(app, '#addKnowledgeBtn');
    await click(app, '#chooseKnowledgeFolder');
    await waitFor(async () => (await app.execute("return document.getElementById('folderPath').value")) === folder, 60000);
    await app.execute('window.__bench.reset()');
    const firstCpu = cpuByProcess(pid);
    const memory = pssPeak(pid);
    await click(app, '#confirmKnowledge');
    const first = await untilSettled(app, 'confirmKnowledge');
    assert.equal(first.text, `Pronto · ${files.length} file`, 'every file indexed');
    const phasePeaks = [memory.phase()];
    say(`first indexing, click to "Pronto": ${ms(first.ms)} (longest task ${ms(first.longest)}; CPU ${cpuText(cpuSince(firstCpu, cpuByProcess(pid)))}; load ${load()})`);

    const [source] = JSON.parse(await app.execute("return localStorage.getItem('velt-chat-knowledge-v1')"));
    const records = await registeredDocx(app);
    assert.equal(records.size, size.docx, 'every DOCX registered');
    const storeSource = { id: source.id, name: source.name };
    const rows = [];
    for (let i = 0; i < rounds; i += 1) {
      const row = { floor: floorMs(files).ms };
      row.store = await nodeStoreMs(folder, files, records, storeSource);
      row.mini = count <= MINISEARCH_UP_TO ? await nodeMiniSearchMs(folder, files, records) : null;
      await app.execute('window.__bench.reset()');
      const before = cpuByProcess(pid);
      await click(app, '#knowledgeList button[title="Aggiorna"]');
      const refresh = await untilSettled(app, 'Aggiorna');
      assert.equal(refresh.text, `Pronto · ${files.length} file`, 'every file indexed again');
      phasePeaks.push(memory.phase());
      Object.assign(row, { refresh: refresh.ms, longest: refresh.longest, cpu: cpuSince(before, cpuByProcess(pid)) });
      rows.push(row);
      const mini = row.mini === null ? '' : `, node+minisearch ${ms(row.mini)}`;
      say(`refresh ${i + 1}: ${ms(row.refresh)}; floor ${ms(row.floor)}, node+store ${ms(row.store)}${mini}; longest task ${ms(row.longest)}; load ${load()}`);
      say(`  CPU: ${cpuText(row.cpu)}`);
    }
    const { total: appPeak, byProcess } = memory.stop();
    const storePeak = await nodeStorePeakMiB(folder, files, records, storeSource);
    const result = {
      count,
      first: first.ms,
      refresh: median(rows.map((r) => r.refresh)),
      floor: median(rows.map((r) => r.floor)),
      store: median(rows.map((r) => r.store)),
      mini: count <= MINISEARCH_UP_TO ? median(rows.map((r) => r.mini)) : null,
      longest: Math.max(first.longest, ...rows.map((r) => r.longest)),
      appPeak,
      storePeak,
      perImport: null,
      perImportCpu: null,
      perImportRelative: null,
    };
    const mini = result.mini === null ? '' : `, node+minisearch ${ms(result.mini)}`;
    say(`medians: refresh ${ms(result.refresh)}, floor ${ms(result.floor)}, node+store ${ms(result.store)}${mini}; refresh/floor ${(result.refresh / result.floor).toFixed(1)}x; longest task ${ms(result.longest)} (long-task API ${longTaskApi ? 'present' : 'absent'})`);
    const kinds = Object.entries(byProcess).map(([k, v]) => `${k} ${v.toFixed(0)}`).join(', ');
    say(`peak PSS: application ${appPeak.toFixed(0)} MiB over the first indexing and the refreshes (peak of each process: ${kinds} MiB), node+store ${storePeak.toFixed(0)} MiB alone; ${(appPeak / storePeak).toFixed(2)}x`);
    say(`  the application's peak PSS during the first indexing ${phasePeaks[0].toFixed(0)} MiB, from its end to the end of each refresh ${phasePeaks.slice(1).map((p) => p.toFixed(0)).join(', ')} MiB`);
    if (split) {
      say('split of one refresh, each kind of bridge call made again alone from the page:');
      const reads = await splitOf(app, folder, 'reads', source.id, pid);
      const kindLine = (name, k) => `${name} in ${ms(k.wall)} (CPU ${cpuText(k.cpu)}; longest task ${ms(k.longest)})`;
      say(`  ${kindLine(`listings ${ms(reads.listings)}, ${size.text} text reads in ${reads.calls} calls ${ms(reads.reads)} + decoding ${ms(reads.decoding)}`, reads)}`);
      const held = await splitOf(app, folder, 'held reads', source.id, pid);
      say(`  ${kindLine(`the same reads naming each file's digest, as a refresh reads: listings ${ms(held.listings)}, reads in ${held.calls} calls ${ms(held.reads)}`, held)}`);
      const imports = await splitOf(app, folder, 'imports', source.id, pid);
      say(`  ${kindLine(`${size.docx} DOCX imports (cache hits) ${ms(imports.imports)}, ${(imports.imports / size.docx).toFixed(2)} ms each`, imports)}`);
      // D takes the median of further passes of the same imports (their replies not kept): on a
      // shared machine one pass of a few hundred calls moves by up to a third from one pass to the
      // next in the same application, and the two folders are measured minutes apart, each under
      // the load of its own minutes. Beside it, two figures that such load moves less: the
      // processor time of the application's processes, and the import against a reference call
      // made right after each one (the many-file read of one of the folder's texts, a reply of
      // the same size through the same bridge, without the knowledge store).
      const reference = files.find((f) => !f.paragraphs).file;
      const passes = [];
      const cpus = [];
      const relative = [];
      for (let i = 0; i < IMPORT_PASSES; i += 1) {
        const pass = await splitOf(app, folder, 'import pass', source.id, pid, reference);
        passes.push(pass.imports / size.docx);
        // The reference calls' processor time is part of the pass: half of it is theirs, about.
        cpus.push(Object.entries(pass.cpu).filter(([k]) => !k.endsWith('waiting')).reduce((sum, [, v]) => sum + v, 0) / size.docx);
        relative.push(pass.imports / pass.reference);
      }
      result.perImport = median(passes);
      result.perImportCpu = median(cpus);
      result.perImportRelative = median(relative);
      say(`  the same DOCX imports in ${IMPORT_PASSES} more passes: ${passes.map((v) => v.toFixed(2)).join(', ')} ms each, median ${result.perImport.toFixed(2)} ms; CPU of the pass per import ${cpus.map((v) => v.toFixed(2)).join(', ')} ms, median ${result.perImportCpu.toFixed(2)} ms; import/reference ${relative.map((v) => v.toFixed(2)).join(', ')}, median ${result.perImportRelative.toFixed(2)} (load ${load()})`);
      const recovery = await splitOf(app, folder, 'recovery', source.id, pid);
      say(`  ${kindLine(`recovery (texts of missing originals only) ${ms(recovery.recovery)}`, recovery)}`);
      const crossing = held.listings + held.reads + imports.imports + recovery.recovery;
      say(`  together ${ms(crossing)}`);
      await app.execute(await storeBundle());
      const pageBuild = await splitOf(app, folder, 'build', source.id, pid);
      say(`  ${kindLine(`the page's Document Store building the same ${count} documents ${ms(pageBuild.build)}`, pageBuild)}`);
      say(`  the parts together ${ms(crossing + pageBuild.build)} against the refresh's ${ms(result.refresh)} (the rest: reconciliation, saves, renders, waits)`);
    }
    return result;
  } finally {
    await app.stop();
  }
}

const percent = (value) => `${value >= 0 ? '+' : ''}${Math.round(value)}%`;
const ratio = (value) => value.toFixed(2);
const perFileChange = (small, large) => ((large.refresh / large.count) / (small.refresh / small.count) - 1) * 100;

try {
  const results = new Map();
  for (const count of COUNTS) results.set(count, await measure(count, { split: count >= 1200 }));
  console.log(`load average ${load()}`);
  const [small, large, largest] = [300, 1200, 5000].map((count) => results.get(count));
  if (small && large) {
    console.log(
      `knowledge refresh ${large.count} files: refresh/floor ${ratio(large.refresh / large.floor)}, ` +
        `refresh/node+store ${ratio(large.refresh / large.store)}, refresh/node+minisearch ${ratio(large.refresh / large.mini)}, ` +
        `first/node+store ${ratio(large.first / large.store)}, longest task ${Math.round(Math.max(small.longest, large.longest))} ms, ` +
        `per-file ${small.count}->${large.count} ${percent(perFileChange(small, large))}`,
    );
  }
  if (large && largest) {
    console.log(
      `knowledge refresh ${largest.count} files: refresh/node+store ${ratio(largest.refresh / largest.store)}, ` +
        `memory/node+store ${ratio(largest.appPeak / largest.storePeak)}, longest task ${Math.round(largest.longest)} ms, ` +
        `${large.count}->${largest.count} ${percent(perFileChange(large, largest))}, ` +
        `docx import ${large.count}->${largest.count} ${percent((largest.perImport / large.perImport - 1) * 100)} ` +
        `(CPU ${percent((largest.perImportCpu / large.perImportCpu - 1) * 100)}, ` +
        `against the reference call ${percent((largest.perImportRelative / large.perImportRelative - 1) * 100)})`,
    );
  }
} finally {
  await rm(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
}
