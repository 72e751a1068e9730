// Benchmark (not a test): streaming an answer of 500 fragments growing to 3 KB into the live row
// of the built page in headless Chromium, rendering the whole answer after every fragment (naive)
// against at most once per animation frame with the last fragment at the end. Prints the main
// thread's time in tasks during the stream, the tasks of 50 ms or more, the renders and the wall
// time (medians of ROUNDS runs, default 3). Run: node tests/bench/chat_stream_bench.mjs
import assert from 'node:assert/strict';
import { launchChromium, pageWithEntry, serveDist, shellPolicy } from '../browser/harness.mjs';

const FRAGMENTS = 500;

// A Markdown answer of about 3 KB: headings, emphasis, a list, a table, paragraphs.
function answerText() {
  const rows = Array.from({ length: 20 }, (_, i) => `| Art. ${i + 1} | Penale ${i + 2}% | ${30 + i} giorni |`).join('\n');
  const items = Array.from({ length: 8 }, (_, i) => `- **Clausola ${i + 1}**: il fornitore notifica entro ${10 + i} giorni.`).join('\n');
  const paragraph =
    'Secondo il documento recuperato, in caso di inadempienza la parte lesa ha diritto a un risarcimento pari al ' +
    '**10% del valore del contratto**, previa notifica scritta. ';
  return [
    '### Sintesi delle condizioni',
    paragraph.repeat(5),
    items,
    '| Articolo | Penale | Preavviso |\n|---|---|---|\n' + rows,
    paragraph.repeat(4),
    '> Nota: la verifica riguarda solo gli estratti mostrati nella traccia.',
  ].join('\n\n');
}

// The answer cut into `count` fragments of nearly equal length.
function fragmentsOf(text, count) {
  const size = text.length / count;
  return Array.from({ length: count }, (_, i) => text.slice(Math.round(i * size), Math.round((i + 1) * size)));
}

// The renderer main thread's time in tasks so far (seconds), from the page's performance
// counters: cheap to read, unlike a trace, whose own cost would swamp tasks this short.
async function taskSeconds(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return metrics.find((m) => m.name === 'TaskDuration').value;
}

// Streams the answer in a fresh page, once to warm it up and once measured: main-thread time, tasks of 50 ms or more (the page's
// long-task entries), renders and wall time.
async function measure(browser, server, text, pieces, options) {
  const page = await browser.newPage();
  await page.goto(server.url);
  await page.waitForFunction(() => window.__chatReady === true);
  // One stream first, so the renderer's code is compiled before the measured one.
  await page.evaluate(([t, p]) => window.__chat.stream(t, p), [text, pieces]);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  await page.evaluate(() => {
    window.__long = [];
    new PerformanceObserver((list) => window.__long.push(...list.getEntries().map((e) => e.duration))).observe({ type: 'longtask' });
  });
  const before = await taskSeconds(cdp);
  const started = Date.now();
  const result = await page.evaluate(([t, p, o]) => window.__chat.stream(t, p, o), [text, pieces, options]);
  const wallMs = Date.now() - started;
  const totalMs = ((await taskSeconds(cdp)) - before) * 1000;
  // Long-task entries are queued after their task: one more task lets the last one in.
  const long = await page.evaluate(() => new Promise((resolve) => setTimeout(() => resolve(window.__long), 0)));
  assert.equal(result.html, result.whole, 'the streamed row ends as one whole render');
  await page.close();
  return { totalMs, longestMs: Math.max(0, ...long), longTasks: long.length, renders: result.renders, wallMs };
}

async function run() {
  const built = await pageWithEntry(new URL('../browser/chat_entry.mjs', import.meta.url).pathname);
  const server = await serveDist(built.dir, { headers: { 'Content-Security-Policy': await shellPolicy() } });
  const browser = await launchChromium();
  const text = answerText();
  const pieces = fragmentsOf(text, FRAGMENTS);
  console.log(`answer ${text.length} characters in ${pieces.length} fragments, ${process.env.ROUNDS || 3} rounds each`);
  try {
    for (const intervalMs of [0, 4]) {
      for (const naive of [true, false]) {
        const rounds = [];
        for (let round = 0; round < Number(process.env.ROUNDS || 3); round += 1) {
          rounds.push(await measure(browser, server, text, pieces, { naive, intervalMs }));
        }
        const median = (key) => rounds.map((r) => r[key]).sort((a, b) => a - b)[Math.floor(rounds.length / 2)];
        const feed = intervalMs === 0 ? 'back to back' : `every ${intervalMs} ms`;
        console.log(
          `${naive ? 'naive (every fragment)' : 'once per frame        '} fragments ${feed.padEnd(12)} ` +
            `main thread ${median('totalMs').toFixed(0).padStart(5)} ms, ` +
            `tasks of 50 ms or more ${String(median('longTasks')).padStart(3)} (longest ${median('longestMs').toFixed(0).padStart(3)} ms), ` +
            `renders ${String(median('renders')).padStart(3)}, wall ${median('wallMs').toFixed(0).padStart(5)} ms`,
        );
      }
    }
  } finally {
    await browser.close();
    await server.close();
    await built.remove();
  }
}

run().catch((error) => {
  console.error(error);
  process.exit(1);
});
