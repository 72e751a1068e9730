// Renders a growing value at most once per animation frame: `push` keeps the newest value and asks
// for a frame when none is pending; the frame renders whatever is newest then. `flush` renders a
// pending value at once (the end of a stream), so the last value is always rendered.
export function createFrameRenderer({ requestFrame, cancelFrame, render }) {
  let frame = null;
  let value;

  function renderPending() {
    frame = null;
    const next = value;
    value = undefined;
    render(next);
  }

  return {
    push(next) {
      value = next;
      if (frame === null) frame = requestFrame(renderPending);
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
