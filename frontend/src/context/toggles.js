// The header toggles "/strict" and "/source": each flips its state flag, mirrors it on the button
// (class "enabled", aria-pressed) and announces it. They act on the next parse only.
//
// Writes to the state: `strictMode`, `sourceMode`.

const TOGGLES = Object.freeze({
  strictMode: ['Modalità Strict attiva', 'Modalità Strict disattivata'],
  sourceMode: ['Provenienza richiesta', 'Provenienza opzionale'],
});

function flip(state, key, { button, toast } = {}) {
  const enabled = state[key] !== true;
  state[key] = enabled;
  if (button) {
    button.classList.toggle('enabled', enabled);
    button.setAttribute('aria-pressed', String(enabled));
  }
  if (typeof toast === 'function') toast(TOGGLES[key][enabled ? 0 : 1]);
  return enabled;
}

export function toggleStrictMode(state, view) {
  return flip(state, 'strictMode', view);
}

export function toggleSourceMode(state, view) {
  return flip(state, 'sourceMode', view);
}
