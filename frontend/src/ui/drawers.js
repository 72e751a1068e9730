// The sidebar drawer (narrow windows), the Inspector drawer (medium windows), and the Escape and
// resize rules. `el` holds the page elements by id; `win` gives innerWidth and innerHeight.
import { MEDIUM_WIDTH, NARROW_WIDTH } from '../constants.js';
import { closeDialog, hasModalSupport } from './modals.js';

export function createDrawers(el, win = globalThis) {
  const narrow = () => win.innerWidth <= NARROW_WIDTH;
  const medium = () => win.innerWidth <= MEDIUM_WIDTH;

  const sidebarOpen = () => el.chatSidebar.classList.contains('open');
  const inspectorOpen = () => el.chatInspector.classList.contains('is-open');

  function openSidebar() {
    if (!narrow()) return;
    el.chatSidebar.classList.add('open');
    el.sidebarBackdrop.hidden = false;
    el.menuToggle.setAttribute('aria-expanded', 'true');
  }

  function closeSidebar() {
    el.chatSidebar.classList.remove('open');
    el.sidebarBackdrop.hidden = true;
    el.menuToggle.setAttribute('aria-expanded', 'false');
  }

  function toggleSidebar() {
    if (sidebarOpen()) closeSidebar();
    else openSidebar();
  }

  function showDefaultInspector() {
    el.defaultInspector.hidden = false;
    el.docViewer.hidden = true;
  }

  // The open drawer and its backdrop end above the composer, so the message being written and the
  // send button stay free: the stylesheet reads the room from the composer's top to the window's
  // bottom in --composer-space.
  const COMPOSER_GAP = 8;
  function fitAboveComposer() {
    if (!inspectorOpen()) return;
    const space = Math.round(win.innerHeight - el.composerBox.getBoundingClientRect().top + COMPOSER_GAP);
    if (Number.isFinite(space)) el.chatApp.style.setProperty('--composer-space', `${Math.max(0, space)}px`);
  }

  function openInspector() {
    if (!medium()) return;
    showDefaultInspector();
    el.chatInspector.classList.add('is-open');
    el.inspectorBackdrop.hidden = false;
    el.inspectorToggle.setAttribute('aria-expanded', 'true');
    fitAboveComposer();
  }

  function closeInspector() {
    if (!medium()) return;
    el.chatInspector.classList.remove('is-open');
    el.inspectorBackdrop.hidden = true;
    el.inspectorToggle.setAttribute('aria-expanded', 'false');
  }

  function toggleInspector() {
    if (inspectorOpen()) closeInspector();
    else openInspector();
  }

  // Native modal dialogs close on Escape by themselves; this takes the first rule that applies.
  function onEscape() {
    for (const dialog of [el.settingsModal, el.knowledgeModal]) {
      if (!hasModalSupport(dialog) && !dialog.hidden) {
        closeDialog(dialog);
        return 'dialog';
      }
    }
    if (medium() && inspectorOpen()) {
      closeInspector();
      return 'inspector';
    }
    if (sidebarOpen()) {
      closeSidebar();
      return 'sidebar';
    }
    return null;
  }

  function onResize() {
    if (win.innerWidth > NARROW_WIDTH) closeSidebar();
    if (win.innerWidth > MEDIUM_WIDTH) {
      el.chatInspector.classList.remove('is-open');
      el.inspectorBackdrop.hidden = true;
      el.inspectorToggle.setAttribute('aria-expanded', 'false');
      showDefaultInspector();
    }
    fitAboveComposer();
  }

  return { sidebarOpen, openSidebar, closeSidebar, toggleSidebar, openInspector, closeInspector, toggleInspector, onEscape, onResize, fitAboveComposer };
}

// The drawers' handlers: the Inspector toggle, the menu button (its click goes no further, so the
// document's outside-click closers do not see it), the two backdrops, the Escape rule, the resize
// rule, and the composer's growth, which the open Inspector drawer follows.
export function bindDrawers(ctx) {
  const { el, drawers } = ctx;
  el.inspectorToggle.addEventListener('click', () => drawers.toggleInspector());
  el.menuToggle.addEventListener('click', (event) => {
    event.stopPropagation();
    drawers.toggleSidebar();
  });
  el.sidebarBackdrop.addEventListener('click', () => drawers.closeSidebar());
  el.inspectorBackdrop.addEventListener('click', () => drawers.closeInspector());
  if (typeof ctx.window.ResizeObserver === 'function') {
    new ctx.window.ResizeObserver(() => drawers.fitAboveComposer()).observe(el.composerBox);
  }
  // An Escape that something on the page already used (the composer closing its suggestion list)
  // closes nothing else.
  ctx.document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !event.defaultPrevented) drawers.onEscape();
  });
  ctx.window.addEventListener('resize', () => drawers.onResize());
}
