// The header toggles "/strict" and "/source": each flip is mirrored on its button and announced on
// the state (`strictMode`, `sourceMode`), so the views showing the request policy follow it.
import { toggleSourceMode, toggleStrictMode } from './toggles.js';

export function createDirectivesView(ctx) {
  function toggleStrict() {
    toggleStrictMode(ctx.state, { button: ctx.el.strictBtn, toast: ctx.toast });
    ctx.state.announce('strictMode');
  }

  function toggleSource() {
    toggleSourceMode(ctx.state, { button: ctx.el.sourceBtn, toast: ctx.toast });
    ctx.state.announce('sourceMode');
  }

  function bind() {
    ctx.el.strictBtn.addEventListener('click', toggleStrict);
    ctx.el.sourceBtn.addEventListener('click', toggleSource);
  }

  return { toggleStrict, toggleSource, bind };
}
