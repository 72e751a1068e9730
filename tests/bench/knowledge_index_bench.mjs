// Benchmark (not a test): a generated knowledge folder of 1,000 TXT/Markdown files and 200 DOCX
// files (about 30 MB of text) added to the real application through its knowledge dialog, as a
// person adds it (WebDriver clicks; the folder dialog answered by the automation-only pick hook),
// then refreshed with "↻" while nothing changed. Prints the time from the click to "Pronto" the
// first time and on each unchanged refresh, the floor (reading every file of the folder and
// hashing its bytes with SHA-256, measured in this run), their ratio, the CPU time of the
// application's processes during each refresh, and the page's longest main-thread task while it
// indexes, seen by a probe in the page that records the largest gap between the ticks of a 0 ms
// timer (WebKitGTK has no long-task entries; on a loaded machine the gap also holds the time the
// thread waited for a processor). Then the split of one unchanged refresh: each kind of bridge
// call the scan and the recovery make, made again alone from the page, and the page's Document
// Store building the index of the same texts in the page; and that build in node.
//
//   unshare -n bash -c 'ip link set lo up; xvfb-run -a node tests/bench/knowledge_index_bench.mjs [--rounds N]'
//
// The application is VELT_BINARY, else build/bench/velt_local (a Release build) when it exists,
// else the debug build. Goals: an unchanged refresh within 2× the floor, no task over 100 ms.
// Figures depend on the machine and its load; the load average is printed with them.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { docx } from '../e2e/docx.mjs';
import { documentText, seededRandom } from '../frontend/retrieval_corpus.mjs';
import { createDocumentStore } from '../../frontend/src/retrieval/store.js';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const release = path.join(repo, 'build', 'bench', 'velt_local');
if (!process.env.VELT_BINARY && existsSync(release)) process.env.VELT_BINARY = release;
const { binary, click, startApp, waitFor } = await import('../e2e/harness.mjs');

const args = process.argv.slice(2);
const rounds = Number(args.includes('--rounds') ? args[args.indexOf('--rounds') + 1] : 3);
const TEXT_FILES = 1000;
const DOCX_FILES = 200;
const CHARS_PER_FILE = 25000;
const BOUND = 30 * 60 * 1000;

const work = await mkdtemp(path.join(os.tmpdir(), 'velt-bench-knowledge-'));
const folder = path.join(work, 'Archivio_Bench');

// The folder: text files in ten subfolders (three in ten Markdown), DOCX files in four, each
// about CHARS_PER_FILE characters of Italian-vocabulary text. Returns every file's path and text.
async function generate() {
  const random = seededRandom(20);
  const files = [];
  const size = () => Math.round(CHARS_PER_FILE * (0.5 + random()));
  for (let i = 0; i < TEXT_FILES; i += 1) {
    const file = path.join(folder, `cartella-${i % 10}`, `nota-${i + 1}.${random() < 0.3 ? 'md' : 'txt'}`);
    files.push({ file, text: documentText(random, size()) });
  }
  for (let i = 0; i < DOCX_FILES; i += 1) {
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

// The CPU time (ms) used so far by the application's process and by each kind of process below
// it (the web view's web content and network processes), by command name; and, for the
// application and the web content process, the time their main thread spent runnable but
// waiting for a processor (a loaded machine's share of the wall time and of the task gaps).
const TICK_MS = 10;
function cpuByProcess(rootPid) {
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
  const below = (pid) => {
    for (let at = pid; at > 1 && stats.has(at); at = stats.get(at).ppid) if (at === rootPid) return true;
    return false;
  };
  const out = {};
  for (const [pid, { comm, cpu }] of stats) {
    if (!below(pid)) continue;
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
// listings with the text reads and their decoding ("reads"), the listings with the DOCX imports
// ("imports"), or the recovery; or the page's Document Store (bundled from its sources and loaded
// into the page) building the index of what the reads and imports kept ("build"). Each with the
// longest task seen meanwhile.
const SPLIT = `
  const done = arguments[arguments.length - 1];
  const [root, sourceId, kind] = arguments;
  const invoke = window.__VELT_INTERNALS__.invoke;
  const t = { listings: 0, reads: 0, decoding: 0, imports: 0, recovery: 0, build: 0 };
  const kept = (window.__benchEntries ??= []);
  const timed = async (key, work) => { const s = performance.now(); const v = await work(); t[key] += performance.now() - s; return v; };
  async function visit(folder) {
    const entries = await timed('listings', () => invoke('plugin:fs|read_dir', { path: folder }));
    for (const entry of entries) {
      const file = folder + '/' + entry.name;
      if (entry.isDirectory) { await visit(file); continue; }
      if (entry.name.endsWith('.docx')) {
        if (kind !== 'imports') continue;
        const reply = await timed('imports', () => invoke('import_docx_for_knowledge', { path: file, sourceId }));
        kept.push({ path: file, relativePath: file.slice(root.length + 1), name: entry.name, ...reply });
        continue;
      }
      if (kind !== 'reads') continue;
      const base64 = await timed('reads', () => invoke('plugin:fs|read_text_file', { path: file }));
      const text = await timed('decoding', async () => {
        const binary = atob(base64);
        const bytes = new Uint8Array(binary.length);
        for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
        return new TextDecoder().decode(bytes);
      });
      kept.push({ path: file, relativePath: file.slice(root.length + 1), name: entry.name, text });
    }
  }
  window.__bench.reset();
  const work = {
    recovery: () => timed('recovery', () => invoke('recover_registered_docx_for_knowledge', { sourceId, folderPath: root })),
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
  const require = createRequire(path.join(repo, 'frontend', 'package.json'));
  const { build } = require('esbuild');
  const contents = "export { createDocumentStore } from './retrieval/store.js'; export { createTaskYield } from './retrieval/feature.js';";
  const out = await build({
    stdin: { contents, resolveDir: path.join(repo, 'frontend', 'src'), loader: 'js' },
    bundle: true, format: 'iife', globalName: '__benchStore', write: false, target: 'es2022',
  });
  return `${out.outputFiles[0].text}; window.__benchStore = __benchStore;`;
}

async function splitOf(app, kind, sourceId, pid) {
  const before = cpuByProcess(pid);
  const started = performance.now();
  const t = await app.executeAsync(SPLIT, [folder, sourceId, kind]);
  assert.equal(t.error, undefined, t.error);
  return { ...t, wall: performance.now() - started, cpu: cpuSince(before, cpuByProcess(pid)) };
}

// The Document Store's build of the same texts in node (V8, not the web view's engine): the
// page's share of a refresh that does not cross the bridge.
async function storeBuildMs(files) {
  const source = { id: 'k-bench', name: 'Archivio_Bench' };
  const entries = files.map(({ file, text }, i) => {
    const name = path.basename(file);
    const entry = { path: file, relativePath: path.relative(folder, file), name, text };
    if (!name.endsWith('.docx')) return entry;
    const id = (i + 1).toString(16).padStart(12, '0');
    return { ...entry, documentId: `doc-00000000-0000-0000-0000-${id}`, originalPath: file };
  });
  const times = [];
  for (let i = 0; i < 3; i += 1) {
    const started = performance.now();
    await createDocumentStore().indexSource(source, entries);
    times.push(performance.now() - started);
  }
  return median(times);
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value) => `${Math.round(value)} ms`;

const files = await generate();
const textChars = files.reduce((sum, f) => sum + f.text.length, 0);
const app = await startApp({ env: { VELT_TEST_PICK_FOLDER: folder } });
try {
  await waitFor(async () => ['OFFLINE', 'PRONTO'].includes(await app.execute("return document.getElementById('runtimeStatus').textContent")), 60000);
  const longTaskApi = await app.execute(PROBE);

  await click(app, '#addKnowledgeBtn');
  await click(app, '#chooseKnowledgeFolder');
  await waitFor(async () => (await app.execute("return document.getElementById('folderPath').value")) === folder, 60000);
  await app.execute('window.__bench.reset()');
  await click(app, '#confirmKnowledge');
  const first = await untilSettled(app, 'confirmKnowledge');
  assert.equal(first.text, `Pronto · ${files.length} file`, 'every file indexed');

  const floors = [];
  const refreshes = [];
  const pid = await app.pid();
  for (let i = 0; i < rounds; i += 1) {
    floors.push(floorMs(files).ms);
    await app.execute('window.__bench.reset()');
    const before = cpuByProcess(pid);
    await click(app, '#knowledgeList button[title="Aggiorna"]');
    const refresh = await untilSettled(app, 'Aggiorna');
    refresh.cpu = cpuSince(before, cpuByProcess(pid));
    assert.equal(refresh.text, `Pronto · ${files.length} file`, 'every file indexed again');
    refreshes.push(refresh);
  }
  const { ms: lastFloor, bytes } = floorMs(files);
  floors.push(lastFloor);

  const [source] = JSON.parse(await app.execute("return localStorage.getItem('velt-chat-knowledge-v1')"));
  const reads = await splitOf(app, 'reads', source.id, pid);
  const imports = await splitOf(app, 'imports', source.id, pid);
  const recovery = await splitOf(app, 'recovery', source.id, pid);
  await app.execute(await storeBundle());
  const pageBuild = await splitOf(app, 'build', source.id, pid);
  const build = await storeBuildMs(files);

  const floor = median(floors);
  const refresh = median(refreshes.map((r) => r.ms));
  const best = Math.min(...refreshes.map((r) => r.ms));
  const cpu = (r) => Object.entries(r.cpu).map(([k, v]) => `${k} ${ms(v)}`).join(', ');
  const crossing = reads.listings + reads.reads + reads.decoding + imports.imports + recovery.recovery;
  const kindLine = (name, k) => `${name} in ${ms(k.wall)} (CPU ${cpu(k)}; longest task ${ms(k.longest)})`;
  const lines = [
    `knowledge folder: ${TEXT_FILES} TXT/Markdown + ${DOCX_FILES} DOCX files, ${(textChars / 1e6).toFixed(1)} M characters of text, ${(bytes / 1048576).toFixed(1)} MiB on disk`,
    `application: ${binary}; load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}, ${os.cpus().length} CPUs`,
    `first indexing, click to "Pronto":      ${ms(first.ms)}`,
    `unchanged refresh, click to "Pronto":   ${ms(refresh)} (median of ${rounds}: ${refreshes.map((r) => ms(r.ms)).join(', ')})`,
    `floor, read + SHA-256 of every file:    ${ms(floor)} (median of ${floors.length}: ${floors.map(ms).join(', ')})`,
    `ratio refresh / floor:                  ${(refresh / floor).toFixed(1)}× of the medians, ${(best / Math.min(...floors)).toFixed(1)}× of the best runs (goal ≤ 2×)`,
    `CPU time during each refresh:           ${refreshes.map(cpu).join(' | ')}`,
    `longest main-thread task (timer gap):   first ${ms(first.longest)}, refreshes ${refreshes.map((r) => ms(r.longest)).join(', ')} (goal ≤ 100 ms; long-task API ${longTaskApi ? 'present' : 'absent'})`,
    'split of one refresh, each kind of bridge call made again alone from the page:',
    `  ${kindLine(`listings ${ms(reads.listings)}, ${TEXT_FILES} text reads ${ms(reads.reads)} + decoding ${ms(reads.decoding)}`, reads)}`,
    `  ${kindLine(`${DOCX_FILES} DOCX imports (cache hits) ${ms(imports.imports)}`, imports)}`,
    `  ${kindLine(`recovery ${ms(recovery.recovery)}`, recovery)}`,
    `  together ${ms(crossing)}`,
    `  ${kindLine(`the page's Document Store building the same ${TEXT_FILES + DOCX_FILES} documents ${ms(pageBuild.build)}`, pageBuild)}`,
    `  the parts together ${ms(crossing + pageBuild.build)} against the refresh's ${ms(refresh)} (the rest: reconciliation, saves, renders, waits)`,
    `Document Store build of the same texts in node: ${ms(build)}`,
  ];
  console.log(lines.join('\n'));
} finally {
  await app.stop();
  await rm(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
}
