// Page module of the shell: scoped file reading. Paths outside the granted scope are refused by
// the shell with its own error text.
import { invoke } from './core.js';

export async function readDir(path) {
  return invoke('plugin:fs|read_dir', { path });
}

// The shell sends a file's bytes as Base64; they are decoded as UTF-8 with U+FFFD for bad bytes.
function decodeText(base64) {
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return new TextDecoder().decode(bytes);
}

export async function readTextFile(path) {
  return decodeText(await invoke('plugin:fs|read_text_file', { path }));
}

// Several files in one call, each read as readTextFile reads it: one { text, sha256 } or { error }
// (the shell's text) per file, in the order given; the shell decodes the texts as decodeText
// does, and `sha256` is the digest of the file's bytes. `held`, when given, names beside each
// path the digest of the bytes whose text the caller holds (or null): a file whose bytes still
// have it comes back as { unchanged: true, sha256 }, without its text. The shell may answer
// fewer files than asked (it stops after a byte budget); the caller asks again for the rest.
export async function readTextFiles(paths, held) {
  const replies = await invoke('plugin:fs|read_text_file', held === undefined ? { paths } : { paths, held });
  return replies.map((reply) => {
    if (!reply.ok) return { error: reply.error };
    return reply.unchanged === true ? { unchanged: true, sha256: reply.sha256 } : { text: reply.text, sha256: reply.sha256 };
  });
}
