// Page module of the shell: the native folder and file picker. Resolves with a path, an array of
// paths (multiple) or null when the user cancels.
import { invoke } from './core.js';

export async function open(options = {}) {
  return invoke('plugin:dialog|open', { options });
}
