// Test entry for the built page: the application's start with one later piece filled, a stand-in
// for the runtime probe that asks /health at an address where no server listens and reports the
// runtime offline. Everything else is the page's own code.
import { startPage, whenParsed } from '../../frontend/src/page.js';

function pieces(ctx) {
  return {
    async probeRuntime() {
      window.__journal.push(['probe', 'start']);
      try {
        await fetch(`${window.__probeUrl}health`);
        ctx.state.runtime.status = 'ready';
      } catch {
        ctx.state.runtime.status = 'offline';
      }
      window.__journal.push(['probe', ctx.state.runtime.status]);
      return { status: ctx.state.runtime.status, model: null, error: null };
    },
  };
}

whenParsed(document, () => startPage(window, [pieces]));
