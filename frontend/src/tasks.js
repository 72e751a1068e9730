// How the page's long work shares the thread with input and rendering, each way written once and
// used by every feature: a yield to the page, a slicer that cuts work into short tasks, a
// gatherer that turns a burst of requests into one run, and a limiter of works in flight.
// DOM-free: the window's channel, timers, frames and clock are passed in.

// How long a slice of the page's work may hold the thread before it gives it back.
export const SLICE_MS = 20;

// A yield: a function returning a promise that resolves in a task of its own, so that input and
// rendering can run before it. A message channel is not held back the way nested timers are (at
// least 4 ms each); without one (`win` has no MessageChannel), a timer. Waiters are resolved in
// the order they came, so works that yield side by side all go on.
export function createTaskYield(win) {
  if (typeof win.MessageChannel !== 'function') return () => new Promise((resolve) => win.setTimeout(resolve, 0));
  const channel = new win.MessageChannel();
  const waiting = [];
  channel.port1.onmessage = () => waiting.shift()();
  return () =>
    new Promise((resolve) => {
      waiting.push(resolve);
      channel.port2.postMessage(null);
    });
}

// Cuts work into slices of about `sliceMs` on the clock `now`. `begin()` starts a slice, `spent()`
// tells whether it has run its length; `pause()` gives the thread back through `yieldToPage` once
// the slice is spent and begins the next one after it, resolving to whether it yielded. Works that
// share one slicer share its slices: together they hold the thread for about one slice at a time.
export function createSlicer({ now, yieldToPage, sliceMs = SLICE_MS }) {
  let started = now();
  const spent = () => now() - started >= sliceMs;
  return {
    begin() {
      started = now();
    },
    spent,
    async pause() {
      if (!spent()) return false;
      await yieldToPage();
      started = now();
      return true;
    },
  };
}

// Gathers a burst of requests into one run. `request()` asks for a turn, `ask(turn, ms)` (the next
// frame; a task after `ms`), unless one is asked already: every request until then joins it. The
// turn runs `run()` unless the gatherer rests: after a run of d ms it rests for `rest(d)` ms, and
// a turn within the rest asks for a later one. `flush()` runs an asked turn at once, cancelling
// it with `cancel`.
export function createGatherer({ ask, cancel = () => {}, run, now = () => performance.now(), rest = () => 0 }) {
  let asked = false;
  let turn = null;
  let restUntil = -Infinity;

  function runNow() {
    asked = false;
    turn = null;
    const started = now();
    run();
    const ended = now();
    restUntil = ended + rest(ended - started);
  }

  function onTurn() {
    if (now() < restUntil) turn = ask(onTurn, restUntil - now());
    else runNow();
  }

  return {
    request() {
      if (asked) return;
      asked = true;
      turn = ask(onTurn, Math.max(0, restUntil - now()));
    },
    flush() {
      if (!asked) return;
      cancel(turn);
      runNow();
    },
  };
}

// A limiter: runs at most `limit` works at once, in the order they asked.
export function createLimiter(limit) {
  let active = 0;
  const waiting = [];
  return async (work) => {
    if (active < limit) active += 1;
    else await new Promise((resolve) => waiting.push(resolve));
    try {
      return await work();
    } finally {
      if (waiting.length > 0) waiting.shift()();
      else active -= 1;
    }
  };
}
