// Page module of the shell: scoped file reading. Paths outside the granted scope are refused by
// the shell with its own error text.
import { invoke } from './core.js';

export async function readDir(path) {
  return invoke('plugin:fs|read_dir', { path });
}

// The shell sends the file's bytes as Base64; they are decoded as UTF-8 with U+FFFD for bad bytes.
export async function readTextFile(path) {
  const base64 = await invoke('plugin:fs|read_text_file', { path });
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return new TextDecoder().decode(bytes);
}
