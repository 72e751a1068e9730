// The runtime client of the page: one runtime, its probe (options `{ signal, recordDiagnostics }`
// passed through). What the probe and a failed request change is announced on the state:
// `activeModel` (the picker's model) and `runtime` (mode, status, endpoint, model); runtime errors
// go to `diagnostics.recordRuntimeError`. `options` may give the configuration and replace the
// collaborators of createRuntime (runtimeFetch, timers, random, getSearch).
import { createRuntime } from './index.js';

export function createRuntimeFeature(ctx, { diagnostics, ...options }) {
  return createRuntime({
    ...options,
    state: ctx.state,
    hooks: {
      refreshModelViews: () => ctx.state.announce('activeModel'),
      updateRequestIndicators: () => ctx.state.announce('runtime'),
      recordRuntimeError: (error) => diagnostics.recordRuntimeError(error),
      console: ctx.log,
    },
  });
}
