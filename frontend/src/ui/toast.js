// The notification line: one message at a time; a new message replaces the old one and restarts
// the 2,200 ms. Collaborators: the `toast` element and the timer functions.
import { TOAST_MS } from '../constants.js';

export function createToast(element, timers = globalThis) {
  let pending = null;
  return function toast(message) {
    element.textContent = String(message);
    element.classList.add('show');
    if (pending !== null) timers.clearTimeout(pending);
    pending = timers.setTimeout(() => {
      pending = null;
      element.classList.remove('show');
    }, TOAST_MS);
  };
}
