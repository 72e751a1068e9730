// Renders a growing value at most once per animation frame: `push` keeps the newest value and asks
// for a frame when none is pending; the frame renders whatever is newest then. `flush` renders a
// pending value at once (the end of a stream), so the last value is always rendered.
//
// Rendering keeps to a share of the thread: after a render that took d ms, frames that come
// sooner than `restFactor` × d ms after it wait for a later frame. A long answer, whose every
// render costs more, is then rendered less often while it streams; a short one every frame.
export const REST_FACTOR = 4;

export function createFrameRenderer({ requestFrame, cancelFrame, render, now = () => performance.now(), restFactor = REST_FACTOR }) {
  let frame = null;
  let value;
  let restUntil = -Infinity;

  function renderPending() {
    frame = null;
    const next = value;
    value = undefined;
    const started = now();
    render(next);
    const ended = now();
    restUntil = ended + restFactor * (ended - started);
  }

  function onFrame() {
    if (now() < restUntil) frame = requestFrame(onFrame);
    else renderPending();
  }

  return {
    push(next) {
      value = next;
      if (frame === null) frame = requestFrame(onFrame);
    },
    flush() {
      if (frame === null) return;
      cancelFrame(frame);
      renderPending();
    },
    get pending() {
      return frame !== null;
    },
  };
}
