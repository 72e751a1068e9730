// The runtime client of the page: one runtime on `ctx.runtime`, its probe as the `probeRuntime`
// slot (options `{ signal, recordDiagnostics }` passed through). What the probe and a failed
// request change is announced on the state: `activeModel` (the picker's model) and `runtime` (mode,
// status, endpoint, model); runtime errors go to the `recordRuntimeError` slot. `options` may
// replace the collaborators of createRuntime (runtimeFetch, timers, random, getSearch).
import { createRuntime } from './index.js';

export function createRuntimeFeature(ctx, options = {}) {
  const runtime = createRuntime({
    ...options,
    state: ctx.state,
    hooks: {
      refreshModelViews: () => ctx.state.announce('activeModel'),
      updateRequestIndicators: () => ctx.state.announce('runtime'),
      recordRuntimeError: (error) => ctx.parts.recordRuntimeError(error),
      console: ctx.log,
    },
  });
  ctx.runtime = runtime;
  return { probeRuntime: (options) => runtime.probeRuntime(options) };
}
