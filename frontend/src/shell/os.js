// Page module of the shell: operating-system facts, injected by the shell and read synchronously.
import { internals } from './core.js';

function facts() {
  const shell = internals();
  if (!shell || !shell.os) throw 'Interfaccia nativa non disponibile';
  return shell.os;
}

export function platform() {
  return facts().platform;
}

export function version() {
  return facts().version;
}

export function arch() {
  return facts().arch;
}

export function family() {
  return facts().family;
}

export function type() {
  return facts().osType;
}
