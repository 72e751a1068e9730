// Retrieval benchmark: the Document Store's indexing and search against the plain form of the
// score (tests/frontend/retrieval_reference.mjs), side by side in one run, over seeded folders of
// Italian-vocabulary text. Exits with status 1 when any query's top five (chunk ids and scores)
// differ between the two.
//
//   node tests/bench/retrieval_bench.mjs [--small] [--runs N]
//
// --small runs only the 100-document folders (5 MB). Each folder is measured in a process of its
// own, so that one folder's garbage does not count towards the next one's heap. Figures depend on
// the machine and its load; the load average is printed with them.
import { spawnSync } from 'node:child_process';
import os from 'node:os';
import v8 from 'node:v8';
import vm from 'node:vm';
import { createDocumentStore, createRetrievalAdapter } from '../../frontend/src/retrieval/index.js';
import { plainChunks, plainRanking, plainSearch } from '../frontend/retrieval_reference.mjs';
import { corpusEntries } from '../frontend/retrieval_corpus.mjs';

v8.setFlagsFromString('--expose-gc');
const collect = vm.runInNewContext('gc');

const args = process.argv.slice(2);
const small = args.includes('--small');
const runs = Number(args.includes('--runs') ? args[args.indexOf('--runs') + 1] : 15);
const only = args.includes('--corpus') ? Number(args[args.indexOf('--corpus') + 1]) : null;

const CORPORA = [
  { documents: 100, chars: 5e6 },
  ...(small ? [] : [{ documents: 1000, chars: 50e6 }]),
].flatMap((size) => [false, true].map((twoByte) => ({ ...size, twoByte })));

// Array buffers are released after the collection, in a task of their own: wait for them.
async function heapBytes() {
  for (let i = 0; i < 3; i += 1) {
    collect();
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  const usage = process.memoryUsage();
  return usage.heapUsed + usage.arrayBuffers;
}

const mib = (bytes) => (bytes / 1048576).toFixed(1);
const ms = (value) => value.toFixed(1).padStart(7);

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

// The longest stretch the thread was held, seen from a timer that wants to run every 2 ms.
function watchThread() {
  let last = performance.now();
  let longest = 0;
  const timer = setInterval(() => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
  }, 2);
  return () => {
    clearInterval(timer);
    return Math.max(longest, performance.now() - last);
  };
}

async function indexBoth(source, entries) {
  let base = await heapBytes();
  // The longest stretch between two yields of the indexing itself, GC pauses included.
  let resumed = performance.now();
  const slices = [];
  const yieldToPage = () => {
    slices.push(performance.now() - resumed);
    return new Promise((resolve) => {
      setTimeout(() => {
        resumed = performance.now();
        resolve();
      }, 0);
    });
  };
  const store = createDocumentStore({ yieldToPage });
  const stopWatch = watchThread();
  let started = performance.now();
  resumed = started;
  const counts = await store.indexSource(source, entries);
  const indexMs = performance.now() - started;
  slices.push(performance.now() - resumed);
  const held = stopWatch();
  const longestSlice = Math.max(...slices);
  const sliceSummary = `${slices.length} slices, median ${percentile(slices, 0.5).toFixed(1)}, over 50 ms: ${slices.filter((t) => t > 50).length}`;
  const indexHeap = (await heapBytes()) - base;

  base = await heapBytes();
  started = performance.now();
  const documents = new Map();
  const plain = plainChunks(source, entries, documents);
  const plainMs = performance.now() - started;
  const plainHeap = (await heapBytes()) - base;
  return { store, counts, indexMs, held, longestSlice, sliceSummary, indexHeap, plain, documents, plainMs, plainHeap };
}

function queriesFor(plain) {
  // An 11-word phrase that occurs in the folder: the phrase bonus is met.
  const words = plain[Math.floor(plain.length / 2)].normalizedText.split(' ');
  const present = words.slice(20, 31).join(' ');
  // The word of that chunk found in the fewest chunks.
  const counted = [...new Set(words.filter((word) => word.length >= 6))].slice(0, 12);
  const rare = counted.reduce((best, word) => (plainRanking(plain, word).length < plainRanking(plain, best).length ? word : best));
  return [
    ['1 word', 'penale'],
    ['1 word, rare', rare],
    ['1 word, two letters', 'la'],
    ['3 words, all frequent', 'penale contratto fornitura'],
    ['3 words', 'clausola di recesso'],
    ['11 words', 'quali sono le penali previste dal contratto in caso di ritardo'],
    ['11 words, phrase present', present],
    ['11 words, phrase absent', 'ritardo di caso in contratto dal previste penali le sono quali'],
    ['11 two-letter terms', 'di la in un il da se ma no si lo'],
    ['name bonus everywhere', 'documento txt md'],
  ];
}

function time(fn) {
  const times = [];
  let result;
  for (let i = 0; i < runs; i += 1) {
    const started = performance.now();
    result = fn();
    times.push(performance.now() - started);
  }
  return { result, p50: percentile(times, 0.5), max: Math.max(...times) };
}

async function timeAsync(fn) {
  const times = [];
  let result;
  for (let i = 0; i < runs; i += 1) {
    const started = performance.now();
    result = await fn();
    times.push(performance.now() - started);
  }
  return { result, p50: percentile(times, 0.5), max: Math.max(...times) };
}

function checksum(top) {
  let hash = 0x811c9dc5;
  for (const ch of top.map((hit) => `${hit.chunkId}:${hit.score}`).join('|')) hash = Math.imul(hash ^ ch.charCodeAt(0), 0x01000193) >>> 0;
  return hash.toString(36);
}

async function measure({ documents, chars, twoByte }) {
  const label = `${documents} documents, ${(chars / 1e6).toFixed(0)} MB, ${twoByte ? 'two-byte' : 'one-byte'}`;
  const entries = corpusEntries({ seed: documents + (twoByte ? 1 : 0), count: documents, totalChars: chars, twoByte });
  const textChars = entries.reduce((sum, entry) => sum + entry.text.length, 0);
  const source = { id: 'k-bench', name: 'Bench' };
  const built = await indexBoth(source, entries);
  const perM = (bytes) => mib(bytes / (textChars / 1e6));
  console.log(`== ${label}: ${built.counts.documentCount} documents, ${built.counts.chunkCount} chunks, ${(textChars / 1e6).toFixed(1)} M chars`);
  console.log(
    `indexing  indexed ${ms(built.indexMs)} total, longest slice ${ms(built.longestSlice)}, thread held at most ${ms(built.held)}; ` +
      `heap ${mib(built.indexHeap)} MiB (${perM(built.indexHeap)} per M chars)`,
  );
  console.log(`          (${built.sliceSummary})`);
  console.log(
    `          plain   ${ms(built.plainMs)} total, one slice of   ${ms(built.plainMs)}; ` +
      `heap ${mib(built.plainHeap)} MiB (${perM(built.plainHeap)} per M chars)`,
  );
  const state = { knowledge: [{ id: source.id, active: true, status: 'ready' }] };
  const adapter = createRetrievalAdapter({ store: built.store, state, getMode: () => 'llama' });
  const requestedSources = [{ id: '@Archivio_Locale', special: true, available: true }];
  console.log(`${'search'.padEnd(26)} compare  indexed p50 /    max    plain p50 /    max  candidates  top-5`);
  let differences = 0;
  for (const [name, cleanText] of queriesFor(built.plain)) {
    const candidates = plainRanking(built.plain, cleanText).length;
    for (const compare of [false, true]) {
      const context = { requestedSources, directives: { cleanText, compare } };
      const mine = await timeAsync(() => adapter.search(context));
      const plain = time(() => plainSearch(built.plain, cleanText, compare));
      const top = mine.result.map((item) => ({ chunkId: item.snippet.chunkId, score: item.score }));
      const same = JSON.stringify(top) === JSON.stringify(plain.result);
      if (!same) {
        differences += 1;
        console.log(`DIFFERENT for "${cleanText}" (compare ${compare}):\n  indexed ${JSON.stringify(top)}\n  plain   ${JSON.stringify(plain.result)}`);
      }
      console.log(
        `${name.padEnd(26)} ${String(compare).padEnd(7)} ${ms(mine.p50)} / ${ms(mine.max)}  ${ms(plain.p50)} / ${ms(plain.max)}  ` +
          `${String(candidates).padStart(10)}  ${checksum(top)}${same ? '' : ' DIFFERENT'}`,
      );
    }
  }
  console.log('');
  return differences;
}

if (only !== null) {
  process.exitCode = (await measure(CORPORA[only])) > 0 ? 1 : 0;
} else {
  console.log(`node ${process.version}, ${os.cpus().length} CPUs, load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  console.log(`${runs} runs per query; times in ms; heap = V8 heap + array buffers after a full collection, beyond the entries\n`);
  let failed = 0;
  CORPORA.forEach((corpus, i) => {
    const child = spawnSync(process.execPath, [process.argv[1], '--corpus', String(i), '--runs', String(runs), ...(small ? ['--small'] : [])], {
      stdio: 'inherit',
    });
    if (child.status !== 0) failed += 1;
  });
  console.log(failed > 0 ? `${failed} folders gave results different from the plain form` : 'every query gave the same top five (chunk ids and scores) as the plain form');
  process.exitCode = failed > 0 ? 1 : 0;
}
