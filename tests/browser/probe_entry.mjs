// Test entry for the built page: the application's start with a stand-in for the runtime probe
// that asks /health at an address where no server listens and reports the runtime offline, and
// the page's own conversation view, history actions and drawers. The boot is the page's own code;
// the features left out are logged as they are called.
import { startPage, whenParsed } from '../../frontend/src/page.js';
import { createConversationView } from '../../frontend/src/conversation/view.js';
import { createHistoryActions } from '../../frontend/src/conversation/history-actions.js';
import { bindDrawers } from '../../frontend/src/ui/drawers.js';

function standInRuntime(ctx) {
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

function features(ctx) {
  const conversation = createConversationView(ctx, { composer: { adjustHeight: () => {} }, renderMarkdown: (text) => text });
  return [
    ['runtime', standInRuntime(ctx)],
    ['conversation', conversation],
    ['history', createHistoryActions(ctx, { conversation })],
    ['drawers', { bind: () => bindDrawers(ctx) }],
  ];
}

whenParsed(document, () => startPage(window, features));
