// Renders a growing value at most once per animation frame: `push` keeps the newest value and asks
// for a frame when none is pending; the frame renders whatever is newest then. `flush` renders a
// pending value at once (the end of a stream), so the last value is always rendered.
//
// Rendering keeps to a share of the thread: after a render that took d ms, frames that come
// sooner than `restFactor` × d ms after it wait for a later frame. A long answer, whose every
// render costs more, is then rendered less often while it streams; a short one every frame.
import { createGatherer } from '../tasks.js';

const REST_FACTOR = 4;

export function createFrameRenderer({ requestFrame, cancelFrame, render, now = () => performance.now(), restFactor = REST_FACTOR }) {
  let value;
  const frames = createGatherer({
    ask: (turn) => requestFrame(turn),
    cancel: cancelFrame,
    now,
    rest: (took) => restFactor * took,
    run: () => {
      const next = value;
      value = undefined;
      render(next);
    },
  });

  return {
    push(next) {
      value = next;
      frames.request();
    },
    flush: () => frames.flush(),
  };
}
