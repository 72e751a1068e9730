// The page's time-sharing tools: the yield, the slicer, the gatherer of bursts and the limiter,
// each case driven by hand (a clock the case moves, turns it runs) so that no case waits on time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createGatherer, createLimiter, createSlicer, createTaskYield, SLICE_MS } from '../../frontend/src/tasks.js';

// Turns asked of a gatherer, run by hand: `run()` runs those asked so far, in order.
function manualTurns() {
  let asked = [];
  let next = 1;
  return {
    ask: (turn, ms) => {
      asked.push({ id: next, turn, ms });
      return next++;
    },
    cancel: (id) => {
      asked = asked.filter((entry) => entry.id !== id);
    },
    run: () => {
      const due = asked;
      asked = [];
      for (const { turn } of due) turn();
    },
    get asked() {
      return asked.map(({ ms }) => ms);
    },
  };
}

const yieldCases = [
  {
    name: 'a message channel: waiters resolve in the order they came, one channel for all, no timer',
    async run() {
      const channels = [];
      class RecordedChannel extends MessageChannel {
        constructor() {
          super();
          channels.push(this);
        }
      }
      const yieldToPage = createTaskYield({ MessageChannel: RecordedChannel, setTimeout: () => assert.fail('a timer was used') });
      const order = [];
      await Promise.all([1, 2, 3].map((n) => yieldToPage().then(() => order.push(n))));
      await yieldToPage().then(() => order.push(4));
      channels[0].port1.close();
      return { order, channels: channels.length };
    },
    expected: { order: [1, 2, 3, 4], channels: 1 },
  },
  {
    name: 'no message channel: a timer of 0 ms each',
    async run() {
      const delays = [];
      const yieldToPage = createTaskYield({ setTimeout: (fn, ms) => setTimeout(fn, delays.push(ms) && ms) });
      const order = [];
      await Promise.all([1, 2].map((n) => yieldToPage().then(() => order.push(n))));
      return { order, delays };
    },
    expected: { order: [1, 2], delays: [0, 0] },
  },
];

for (const { name, run, expected } of yieldCases) {
  test(`yield: ${name}`, async () => assert.deepEqual(await run(), expected));
}

test('one slice length for the whole page: 20 ms', () => {
  assert.equal(SLICE_MS, 20);
});

const slicerCases = [
  // [case, clock readings between steps, what each step sees]
  { name: 'pause yields only once the slice is spent, and the next slice starts after the yield', steps: [['pause', 5], ['pause', 10], ['pause', 6], ['pause', 0]], sees: [false, false, true, false] },
  { name: 'spent tells the same without yielding; begin starts a slice afresh', steps: [['spent', 19], ['spent', 1], ['begin', 0], ['spent', 19], ['pause', 0]], sees: [false, true, undefined, false, false] },
  { name: 'a longer slice length given', sliceMs: 50, steps: [['pause', 30], ['pause', 30], ['pause', 10]], sees: [false, true, false] },
];

for (const { name, steps, sees, sliceMs } of slicerCases) {
  test(`slicer: ${name}`, async () => {
    let time = 0;
    let yields = 0;
    const slicer = createSlicer({ now: () => time, yieldToPage: async () => (yields += 1), sliceMs });
    const seen = [];
    for (const [step, advance] of steps) {
      time += advance;
      seen.push(step === 'begin' ? slicer.begin() : await slicer[step]());
    }
    assert.deepEqual(seen, sees);
    assert.equal(yields, sees.filter((value, i) => steps[i][0] === 'pause' && value === true).length);
  });
}

const gathererCases = [
  {
    name: 'a burst of requests is one run, at the turn asked first',
    act: (g, turns) => {
      g.request();
      g.request();
      g.request();
      turns.run();
    },
    runs: 1,
    asked: [],
  },
  {
    name: 'a request after a run asks for a turn again',
    act: (g, turns) => {
      g.request();
      turns.run();
      g.request();
      turns.run();
    },
    runs: 2,
    asked: [],
  },
  {
    name: 'after a run of 10 ms with a rest of 4 × d, a turn within the 40 ms asks for one at its end',
    rest: (took) => 4 * took,
    runCost: 10,
    act: (g, turns, clock) => {
      g.request();
      turns.run(); // runs from 0 to 10, rests until 50
      clock.time = 20;
      g.request();
      turns.run(); // within the rest: asks again for the 30 ms left
    },
    runs: 1,
    asked: [30],
  },
  {
    name: 'flush runs an asked turn at once and cancels it; with nothing asked it runs nothing',
    act: (g, turns) => {
      g.flush();
      g.request();
      g.flush();
      turns.run();
    },
    runs: 1,
    asked: [],
  },
];

for (const { name, act, runs, asked, rest, runCost = 0 } of gathererCases) {
  test(`gatherer: ${name}`, () => {
    const turns = manualTurns();
    const clock = { time: 0 };
    let ran = 0;
    const gatherer = createGatherer({
      ask: turns.ask,
      cancel: turns.cancel,
      now: () => clock.time,
      rest,
      run: () => {
        ran += 1;
        clock.time += runCost;
      },
    });
    act(gatherer, turns, clock);
    assert.equal(ran, runs);
    assert.deepEqual(turns.asked, asked);
  });
}

const limiterCases = [
  { name: 'one at a time: each starts when the one before ends', limit: 1, works: 3, peak: 1 },
  { name: 'two at a time out of five', limit: 2, works: 5, peak: 2 },
  { name: 'a limit above the works runs them all at once', limit: 8, works: 3, peak: 3 },
];

for (const { name, limit, works, peak } of limiterCases) {
  test(`limiter: ${name}, in the order they asked`, async () => {
    const limited = createLimiter(limit);
    let active = 0;
    let most = 0;
    const started = [];
    const results = await Promise.all(
      Array.from({ length: works }, (_, i) =>
        limited(async () => {
          started.push(i);
          active += 1;
          most = Math.max(most, active);
          await new Promise((resolve) => setImmediate(resolve));
          active -= 1;
          return i * 10;
        }),
      ),
    );
    assert.equal(most, peak);
    assert.deepEqual(started, Array.from({ length: works }, (_, i) => i));
    assert.deepEqual(results, Array.from({ length: works }, (_, i) => i * 10));
  });
}

test('limiter: a work that fails frees its place for the next', async () => {
  const limited = createLimiter(1);
  const failed = limited(async () => {
    throw new Error('guasto');
  });
  await assert.rejects(failed, /guasto/);
  assert.equal(await limited(async () => 'dopo'), 'dopo');
});
