// What the request indicators show for a state: the send button's look and the Inspector's
// status label. `applyRequestIndicators` writes them into the page's elements.
import { isRequestActive } from '../state.js';

const IDLE_LOOK = Object.freeze({ disabled: false, classes: [], text: '↑', ariaLabel: 'Invia messaggio', title: 'Invia' });

const SEND_LOOKS = Object.freeze({
  idle: IDLE_LOOK,
  retrieving: { disabled: false, classes: ['stop'], text: '■', ariaLabel: 'Interrompi generazione', title: 'Stop' },
  generating: { disabled: false, classes: ['stop'], text: '■', ariaLabel: 'Interrompi generazione', title: 'Stop' },
  stopping: {
    disabled: true,
    classes: ['stop', 'stopping'],
    text: '■',
    ariaLabel: 'Interruzione in corso',
    title: 'Interruzione in corso',
  },
  error: { disabled: true, classes: ['stopping'], text: '!', ariaLabel: 'Richiesta terminata con errore', title: 'Errore' },
});

const PHASE_LABELS = Object.freeze({ retrieving: 'RETRIEVAL', generating: 'GENERAZIONE', stopping: 'ARRESTO', error: 'ERRORE' });
const RUNTIME_LABELS = Object.freeze({ ready: 'PRONTO', loading: 'CARICAMENTO', offline: 'OFFLINE' });

// The send button follows the request's phase; a runtime activation alone keeps the idle look.
export function sendButtonLook(phase) {
  return Object.hasOwn(SEND_LOOKS, phase) ? SEND_LOOKS[phase] : IDLE_LOOK;
}

export function runtimeStatusLabel(state) {
  const phase = state.request.phase;
  if (Object.hasOwn(PHASE_LABELS, phase)) return PHASE_LABELS[phase];
  if (phase !== 'idle') return String(phase).toUpperCase();
  if (state.runtime.mode === 'mock') return 'SIMULATO';
  return Object.hasOwn(RUNTIME_LABELS, state.runtime.status) ? RUNTIME_LABELS[state.runtime.status] : 'RUNTIME';
}

// `el` holds composerBox, composer, send and runtimeStatus. A composer disabled while it has the
// focus hands it to the send button when that is Stop (the turn gives it back at its end).
export function applyRequestIndicators(el, state) {
  const active = isRequestActive(state);
  el.composerBox.classList.toggle('request-active', active);
  const look = sendButtonLook(state.request.phase);
  el.send.disabled = look.disabled;
  const stop = look.classes.includes('stop') && !look.disabled;
  if (active && stop && el.composer.ownerDocument.activeElement === el.composer) el.send.focus();
  el.composer.disabled = active;
  el.send.classList.toggle('stop', look.classes.includes('stop'));
  el.send.classList.toggle('stopping', look.classes.includes('stopping'));
  el.send.textContent = look.text;
  el.send.setAttribute('aria-label', look.ariaLabel);
  el.send.title = look.title;
  el.runtimeStatus.textContent = runtimeStatusLabel(state);
}
