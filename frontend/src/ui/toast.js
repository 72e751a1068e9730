// The notification line: one message at a time; a new message replaces the old one and restarts
// the 2,200 ms. Collaborators: the `toast` element and the timer functions.
import { TOAST_MS } from '../constants.js';

// Modal dialogs sit in the browser's top layer, above any stacking order; the notification line
// is a manual popover, and showing it again puts it above an open modal dialog.
function raise(element) {
  if (typeof element.showPopover !== 'function') return;
  if (element.matches(':popover-open')) element.hidePopover();
  element.showPopover();
}

export function createToast(element, timers = globalThis) {
  let pending = null;
  return function toast(message) {
    raise(element);
    element.textContent = String(message);
    element.classList.add('show');
    if (pending !== null) timers.clearTimeout(pending);
    pending = timers.setTimeout(() => {
      pending = null;
      element.classList.remove('show');
    }, TOAST_MS);
  };
}
