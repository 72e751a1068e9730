// Page module of the shell: commands. The shell injects one frozen object,
// window.__VELT_INTERNALS__, into its own page; this module and its siblings are the only code
// that touches it.

export function internals() {
  const value = globalThis.window ? globalThis.window.__VELT_INTERNALS__ : undefined;
  return value && typeof value.invoke === 'function' ? value : null;
}

export function isNative() {
  return internals() !== null;
}

// Calls a command by name with one JSON object of arguments. Resolves with the JSON result or
// rejects with one plain text.
export function invoke(cmd, args = {}) {
  const shell = internals();
  if (!shell) return Promise.reject('Interfaccia nativa non disponibile');
  return shell.invoke(cmd, args);
}
