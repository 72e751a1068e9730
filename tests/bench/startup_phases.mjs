// Benchmark (not a test): where velt_local's start-up goes, phase by phase, in the medians of N
// starts of one profile (the empty one, or with --grown the grown profile of grown_profile.mjs):
//   executable    from the process's start to the start of its web process (dynamic loading, the
//                 application context, the profile lock, GTK, the web context, the window);
//   web process   from there to the page's navigation (the web process starting up and asking
//                 for the page);
//   page fetch    the navigation to the end of the page's own document;
//   script        the end of the document to the page's start: the application script fetched
//                 (its request goes out while the document is parsed), parsed and run up to the
//                 page's start;
//   features      the page's context and its features built (the views, the stores' objects);
//   stores        the boot's stages that read the stored lists (conversations, knowledge sources,
//                 favourites) and the theme;
//   system line   the system line and the model (the operating-system facts, the start model);
//   probe         the runtime probe;
//   render        the stages after the probe up to the bound handlers (lists, the open
//                 conversation, the knowledge refreshes started, the handlers);
//   first paint   the first paint after the navigation (paint timing), when the web view reports
//                 one.
// The page's figures come from its user-timing marks ("boot: <stage>", left by the boot) and its
// navigation and paint timing, read through WebDriver after the boot, so each start runs with
// --automation; the process start times come from /proc (10 ms steps). Run it under Xvfb:
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" node tests/bench/startup_phases.mjs [--rounds N] [--grown]
//
// The application is VELT_BINARY, else build/bench/velt_local when it exists.
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const release = path.join(repo, 'build', 'bench', 'velt_local');
if (!process.env.VELT_BINARY && existsSync(release)) process.env.VELT_BINARY = release;
const { binary, startApp, waitFor } = await import('../e2e/harness.mjs');
const { buildGrownProfile } = await import('./grown_profile.mjs');

const args = process.argv.slice(2);
const rounds = Number(args.includes('--rounds') ? args[args.indexOf('--rounds') + 1] : 5);
const grown = args.includes('--grown');

const TICKS_PER_SECOND = 100;
const bootTime = Number(readFileSync('/proc/stat', 'utf8').match(/^btime (\d+)$/m)[1]);

// A process's start as epoch milliseconds (10 ms steps), its parent and its name.
function processInfo(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return {
    pid,
    name: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')),
    ppid: Number(fields[1]),
    startMs: (bootTime + Number(fields[19]) / TICKS_PER_SECOND) * 1000,
  };
}

function descendants(rootPid) {
  const all = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      all.push(processInfo(Number(name)));
    } catch {
      // ended while we looked
    }
  }
  const out = [];
  const parents = new Set([rootPid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of all) {
      if (parents.has(p.ppid) && !parents.has(p.pid)) {
        parents.add(p.pid);
        out.push(p);
        grew = true;
      }
    }
  }
  return out;
}

const READ_PAGE = `
  const [navigation] = performance.getEntriesByType('navigation');
  const marks = Object.fromEntries(performance.getEntriesByType('mark').map((m) => [m.name, m.startTime]));
  const paint = Object.fromEntries(performance.getEntriesByType('paint').map((p) => [p.name, p.startTime]));
  return { origin: performance.timeOrigin, responseEnd: navigation ? navigation.responseEnd : null, marks, paint };`;

const STAGES_STORES = ['conversations', 'knowledge', 'favourites', 'theme'];

async function oneStart(dir) {
  const app = await startApp({ dir, env: { VELT_PAGE_CONSOLE: 'stdout' } });
  try {
    await waitFor(async () => (await app.output()).includes('Pagina avviata'), 120000);
    const page = await app.execute(READ_PAGE);
    const pid = await app.pid();
    const self = processInfo(pid);
    const web = descendants(pid).find((p) => p.name.startsWith('WebKitWebProces'));
    const at = (mark) => page.marks[`boot: ${mark}`];
    const stage = (from, to) => at(to) - at(from);
    const navigation = page.origin;
    const phases = {
      executable: web.startMs - self.startMs,
      'web process': navigation - web.startMs,
      'page fetch': page.responseEnd,
      script: at('page start') - page.responseEnd,
      features: at('features') - at('page start'),
      stores: stage('conversations', 'system and model'),
      'system line': stage('system and model', 'runtime probe'),
      probe: stage('runtime probe', 'knowledge save'),
      render: at('booted') - at('knowledge save'),
      'booted (from the start)': navigation + at('booted') - self.startMs,
      'first paint (from the start)': page.paint['first-paint'] === undefined ? NaN : navigation + page.paint['first-paint'] - self.startMs,
    };
    const stores = Object.fromEntries(STAGES_STORES.map((name, i) => [name, stage(name, i + 1 < STAGES_STORES.length ? STAGES_STORES[i + 1] : 'system and model')]));
    return { phases, stores };
  } finally {
    await app.stop();
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const dir = await mkdtemp(path.join(os.tmpdir(), 'velt-phases-'));
try {
  if (grown) console.log(`grown profile: ${JSON.stringify(await buildGrownProfile(dir))}`);
  await oneStart(dir); // warm-up, not counted
  const samples = [];
  for (let i = 0; i < rounds; i += 1) samples.push(await oneStart(dir));
  console.log(`start-up phases of ${binary}, ${grown ? 'grown' : 'empty'} profile, medians of ${rounds} (ms); load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  for (const name of Object.keys(samples[0].phases)) console.log(`  ${name.padEnd(30)} ${median(samples.map((s) => s.phases[name])).toFixed(1)}`);
  for (const name of STAGES_STORES) console.log(`    store stage ${name.padEnd(18)} ${median(samples.map((s) => s.stores[name])).toFixed(1)}`);
} finally {
  await rm(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
}
