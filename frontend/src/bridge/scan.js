// The folder scan behind NativeBridge.readKnowledgeFiles: depth first, in each folder's listing
// order. The folders are listed one at a time, in that order, each once the text reads of the
// files met before it have been sent (their answers, and the imports, may still be under way);
// the files of a folder are read and imported a few calls at a time (many text files to a
// call), and every outcome is put back in the order the entries were met. The result is the one
// a scan taking one file at a time gives: the same entries, errors and order, the DOCX binding
// tried before the first DOCX import and again by the next DOCX after a failed one, a listing
// failure or an abort ending the scan. (Only a change to the folder or an abort made while the
// scan runs may meet it at another point of the walk than it would meet a scan of one file at a
// time.) No call is left running when the scan ends, and none starts once an abort is seen.
//
// `shell` is the loaded page-interface set ({ core, path, fs }). Listing failures end the scan;
// per-file failures become read-error entries; an abort ends the scan with the abort error.

import { createLimiter } from '../tasks.js';

const TEXT_EXTENSIONS = new Set(['txt', 'md', 'markdown']);

// Calls in flight at once: text reads (many files to a call) and imports.
export const SCAN_READS_IN_FLIGHT = 2;
export const SCAN_IMPORTS_IN_FLIGHT = 4;
// A text read names as many files as should come back in about SCAN_REPLY_CHARS characters
// (the page parses a reply in one task): a file whose text the page holds comes back as its
// digest alone, about SCAN_HELD_REPLY_CHARS; any other as long as the mean of the texts this
// scan has read so far, and before any came back, as a share of SCAN_FIRST_READ_FILES to a call.
// Never more than the shell takes.
export const SCAN_REPLY_CHARS = 512 * 1024;
export const SCAN_HELD_REPLY_CHARS = 128;
export const SCAN_FIRST_READ_FILES = 8;
export const SCAN_MAX_FILES_PER_READ = 256;

export function extensionOf(name) {
  const lower = name.toLowerCase();
  const dot = lower.lastIndexOf('.');
  return dot === -1 ? lower : lower.slice(dot + 1);
}

export function isDocxName(name) {
  return name.toLowerCase().endsWith('.docx');
}

export function relativePathOf(path, root, name) {
  if (!path.startsWith(root)) return name;
  return path.slice(root.length).replace(/^[\\/]+/, '');
}

export function messageOf(error) {
  if (error !== null && typeof error === 'object' && typeof error.message === 'string') return error.message;
  return String(error);
}

const ABORTED = Symbol('aborted');
const INVALID_REPLY = 'invalid reply from the shell';

// A reply that leaves a text out stands for the text held for those bytes; one that names no
// such digest is a read failure.
function withHeldText(read, reply) {
  if (reply.unchanged !== true) return reply;
  return read.held && reply.sha256 === read.held.sha256 ? { text: read.held.text, sha256: reply.sha256 } : { error: INVALID_REPLY };
}

// `onFile`, when given, receives every entry of `files` in order as soon as it and all before it
// are known (before the scan ends, which may still fail or abort). A text file's entry carries
// `sha256`, the digest of the bytes its text was read from. `held(path)`, when given, names the
// text the caller holds for a path and that digest ({ sha256, text }, or nothing): the shell
// leaves out the text of a file whose bytes still have the digest, and the entry takes the held
// text.
export async function scanFolder(shell, root, { recursive = true, signal, sourceId, onFile, held } = {}) {
  const slots = [];
  let delivered = 0;
  function deliver() {
    while (delivered < slots.length && slots[delivered].result !== undefined) {
      const { result } = slots[delivered];
      delivered += 1;
      if (result !== ABORTED && result.file && onFile) onFile(result.file);
    }
  }
  const limitReads = createLimiter(SCAN_READS_IN_FLIGHT);
  const limitImports = createLimiter(SCAN_IMPORTS_IN_FLIGHT);
  let pendingReads = [];
  let charsRead = 0;
  let filesRead = 0;
  const expectedChars = (read) => {
    if (read.held) return SCAN_HELD_REPLY_CHARS;
    return filesRead === 0 ? SCAN_REPLY_CHARS / SCAN_FIRST_READ_FILES : Math.max(1, charsRead / filesRead);
  };
  // The reads at the head of the queue whose replies fit in one call (at least one), and whether
  // that call is full: the next read would not fit, or the shell takes no more.
  function nextCall() {
    let chars = 0;
    let count = 0;
    while (count < pendingReads.length && count < SCAN_MAX_FILES_PER_READ) {
      const cost = expectedChars(pendingReads[count]);
      if (count > 0 && chars + cost > SCAN_REPLY_CHARS) return { count, full: true };
      chars += cost;
      count += 1;
    }
    return { count, full: count === SCAN_MAX_FILES_PER_READ };
  }
  let bound = false;
  let met = 0; // entries met by the walk
  // Each DOCX tries the binding after the one before it has, while none succeeded.
  let bindTurn = Promise.resolve();

  // Text reads, many files to a call; a reply may stop short of its list (the shell's byte
  // budget), and the rest go into the next call.
  function readBatch(batch) {
    return limitReads(async () => {
      let rest = batch;
      while (rest.length > 0) {
        if (signal?.aborted) {
          for (const read of rest) read.settle(ABORTED);
          return;
        }
        let replies;
        const digests = rest.some((read) => read.held) ? rest.map((read) => read.held?.sha256 ?? null) : undefined;
        try {
          replies = await shell.fs.readTextFiles(rest.map((read) => read.path), digests);
        } catch (error) {
          replies = rest.map(() => ({ error }));
        }
        if (replies.length === 0) replies = rest.map(() => ({ error: INVALID_REPLY }));
        for (const reply of replies) {
          if (typeof reply.text !== 'string') continue;
          charsRead += reply.text.length;
          filesRead += 1;
        }
        rest.slice(0, replies.length).forEach((read, i) => read.settle(withHeldText(read, replies[i])));
        rest = rest.slice(replies.length);
      }
    });
  }

  // Full calls go out as soon as they are; with `all`, so does the rest: a group shorter than a
  // full call (a small folder's files, a folder's last few) is shared among the calls that may
  // run at once, so that those reads run side by side too.
  function flushReads({ all = true } = {}) {
    const send = (count) => {
      const batch = pendingReads.slice(0, count);
      pendingReads = pendingReads.slice(count);
      void readBatch(batch);
    };
    for (;;) {
      const { count, full } = nextCall();
      if (count === 0 || (!full && !all)) return;
      if (!full) break;
      send(count);
    }
    const share = Math.ceil(pendingReads.length / SCAN_READS_IN_FLIGHT);
    while (pendingReads.length > 0) send(share);
  }

  function readText(path) {
    return new Promise((settle) => {
      pendingReads.push({ path, held: held?.(path), settle });
      flushReads({ all: false });
    });
  }

  async function takeDocx(path, base) {
    const turn = bindTurn.then(async () => {
      if (bound) return null;
      if (signal?.aborted) return ABORTED;
      try {
        await shell.core.invoke('bind_knowledge_source_folder', { sourceId, folderPath: root });
        bound = true;
        return null;
      } catch (error) {
        return signal?.aborted ? ABORTED : { error };
      }
    });
    bindTurn = turn;
    const bindOutcome = await turn;
    if (bindOutcome !== null) return bindOutcome;
    return limitImports(async () => {
      if (signal?.aborted) return ABORTED;
      try {
        const reply = await shell.core.invoke('import_docx_for_knowledge', { path, sourceId });
        if (signal?.aborted) return ABORTED;
        return {
          file: {
            ...base,
            text: reply.text,
            documentId: reply.documentId,
            originalPath: reply.originalPath,
            cachedTextPath: reply.cachedTextPath,
            originalSha256: reply.originalSha256,
            cacheHit: reply.cacheHit,
          },
        };
      } catch (error) {
        return signal?.aborted ? ABORTED : { error };
      }
    });
  }

  // `late`: the signal was aborted by the time the read came back.
  async function takeText(base) {
    if (signal?.aborted) return ABORTED;
    const read = await readText(base.path);
    if (read === ABORTED) return ABORTED;
    const late = Boolean(signal?.aborted);
    if (read.error !== undefined) return { error: read.error, late };
    const file = { ...base, text: read.text };
    if (read.sha256 !== undefined) file.sha256 = read.sha256;
    return { file, late };
  }

  async function visit(folder) {
    signal?.throwIfAborted();
    const entries = await shell.fs.readDir(folder);
    for (const entry of entries) {
      signal?.throwIfAborted();
      met += 1;
      const path = await shell.path.join(folder, entry.name);
      if (entry.isSymlink) continue;
      if (entry.isDirectory) {
        if (recursive) {
          flushReads();
          await visit(path);
        }
        continue;
      }
      const docx = isDocxName(entry.name);
      const taken = entry.isFile && (TEXT_EXTENSIONS.has(extensionOf(entry.name)) || (docx && Boolean(sourceId)));
      if (!taken) continue;
      const base = { path, relativePath: relativePathOf(path, root, entry.name), name: entry.name };
      const slot = { entry, docx, met, outcome: docx ? takeDocx(path, base) : takeText(base) };
      slot.outcome.then((result) => {
        slot.result = result;
        deliver();
      });
      slots.push(slot);
    }
  }

  let walkError = null;
  try {
    await visit(root);
  } catch (error) {
    walkError = { error };
  }
  flushReads();
  const outcomes = await Promise.all(slots.map((slot) => slot.outcome));
  if (walkError) throw walkError.error;
  // Where a scan of one file at a time looks at the signal: before every entry, after every
  // import and after every failure. An abort that came while a text was read is thus seen unless
  // that text was the last entry of the walk.
  slots.forEach((slot, i) => {
    const outcome = outcomes[i];
    if (outcome === ABORTED || (outcome.late && (outcome.error !== undefined || slot.met < met))) signal?.throwIfAborted();
  });
  const files = [];
  const errors = [];
  slots.forEach(({ entry, docx }, i) => {
    const outcome = outcomes[i];
    if (outcome.file) files.push(outcome.file);
    else errors.push(docx ? { name: entry.name, format: 'DOCX', message: messageOf(outcome.error) } : { name: entry.name, message: messageOf(outcome.error) });
  });
  return { files, errors };
}
