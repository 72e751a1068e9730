// The header toggles "/strict" and "/source". `createDirectivesView` fills their slots: each flip
// is mirrored on its button and announced on the state (`strictMode`, `sourceMode`), so the views
// showing the request policy follow it.
import { toggleSourceMode, toggleStrictMode } from './toggles.js';

export function createDirectivesView(ctx) {
  return {
    toggleStrict: () => {
      toggleStrictMode(ctx.state, { button: ctx.el.strictBtn, toast: ctx.toast });
      ctx.state.announce('strictMode');
    },
    toggleSource: () => {
      toggleSourceMode(ctx.state, { button: ctx.el.sourceBtn, toast: ctx.toast });
      ctx.state.announce('sourceMode');
    },
  };
}

export function bindDirectives(ctx, parts) {
  ctx.el.strictBtn.addEventListener('click', () => parts.toggleStrict());
  ctx.el.sourceBtn.addEventListener('click', () => parts.toggleSource());
}
