// Text forms of the Document Store: the stored document text, the search form of a text, the
// overlapping chunks and the 32-bit path hash behind TXT and Markdown document ids. Lengths and
// cuts are in UTF-16 code units, so a cut may fall inside a surrogate pair.

export const CHUNK_SIZE = 1800;
export const CHUNK_OVERLAP = 200;

// CR LF and lone CR become LF; blanks and tabs right before a line feed go; the whole is trimmed.
export function normalizeDocumentText(text) {
  return String(text)
    .replace(/\r\n|\r/g, '\n')
    .replace(/[ \t]+\n/g, '\n')
    .trim();
}

// Accents dropped, lower case, every run of anything but a-z and 0-9 one blank, trimmed: the
// result is words of a-z0-9 separated by single blanks.
export function normalizeForSearch(text) {
  return String(text)
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, ' ')
    .trim();
}

// Paragraphs joined by a blank line up to CHUNK_SIZE; a chunk that would grow beyond it is closed
// and the next one starts with its last CHUNK_OVERLAP characters. A paragraph longer than
// CHUNK_SIZE is cut into windows of CHUNK_SIZE every CHUNK_SIZE - CHUNK_OVERLAP (the last one
// reaching its end) and carries nothing over. A chunk is therefore at most CHUNK_SIZE +
// CHUNK_OVERLAP + 2 long.
export function chunkText(text) {
  return chunkNormalizedText(normalizeDocumentText(text));
}

// chunkText of a text that normalizeDocumentText has already made. A chunk that is a run of the
// text (always, unless the paragraphs it joins stood apart by more than one blank line) is taken
// as a part of the text rather than built as a copy, so it costs no memory of its own.
export function chunkNormalizedText(normalized) {
  if (!normalized) return [];
  const chunks = [];
  // The chunk being gathered: the run [start, end) of the text, or, once it is no run, its text.
  let current = null;
  const textOf = (c) => c.text ?? normalized.slice(c.start, c.end);
  const close = () => {
    if (current !== null && current.length > 0) chunks.push(current.text === null ? textOf(current) : current.text.trim());
    current = null;
  };
  // The run [from, to) of the text without the white space at either end.
  const trimmedRun = (from, to) => {
    const raw = normalized.slice(from, to);
    const start = from + raw.length - raw.trimStart().length;
    const length = raw.trim().length;
    return { start, end: start + length, length, text: null };
  };
  // `a`, a blank line, then the paragraph `b`: still a run when `a` is one that ends right before
  // the blank line ahead of `b`.
  const join = (a, b) =>
    a.text === null && b.start - a.end === 2
      ? { start: a.start, end: b.end, length: a.length + 2 + b.length, text: null }
      : { start: b.start, end: b.end, length: a.length + 2 + b.length, text: `${textOf(a)}\n\n${textOf(b)}` };
  const paragraphs = /\n{2,}/g;
  for (let from = 0; from <= normalized.length; ) {
    const separator = paragraphs.exec(normalized);
    const to = separator ? separator.index : normalized.length;
    const paragraph = trimmedRun(from, to);
    from = separator ? paragraphs.lastIndex : normalized.length + 1;
    if (paragraph.length === 0) continue;
    if (paragraph.length > CHUNK_SIZE) {
      close();
      for (let at = paragraph.start; ; at += CHUNK_SIZE - CHUNK_OVERLAP) {
        const window = trimmedRun(at, Math.min(at + CHUNK_SIZE, paragraph.end));
        if (window.length > 0) chunks.push(textOf(window));
        if (at + CHUNK_SIZE >= paragraph.end) break;
      }
      continue;
    }
    if (current === null) {
      current = paragraph;
      continue;
    }
    if (current.length + 2 + paragraph.length <= CHUNK_SIZE) {
      current = join(current, paragraph);
      continue;
    }
    // The overlap: the chunk's last CHUNK_OVERLAP characters, trimmed (a chunk ends with a
    // paragraph, so only their start may be blank).
    let tail;
    if (current.text === null) {
      tail = trimmedRun(Math.max(current.start, current.end - CHUNK_OVERLAP), current.end);
    } else {
      const text = (current.text.length > CHUNK_OVERLAP ? current.text.slice(-CHUNK_OVERLAP) : current.text).trim();
      tail = { start: 0, end: 0, length: text.length, text };
    }
    close();
    current = tail.length === 0 ? paragraph : join(tail, paragraph);
  }
  close();
  return chunks;
}

// FNV-1a over the UTF-16 code units, written in base 36. The ids it makes end up in stored
// citations, so it must never change.
export function fnv1aBase36(text) {
  let hash = 0x811c9dc5;
  const value = String(text);
  for (let i = 0; i < value.length; i += 1) {
    hash ^= value.charCodeAt(i);
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash.toString(36);
}
