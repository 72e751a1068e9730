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
  const paragraphs = /\n{2,}/g;
  for (let from = 0; from <= normalized.length; ) {
    const separator = paragraphs.exec(normalized);
    const to = separator ? separator.index : normalized.length;
    const raw = normalized.slice(from, to);
    from = separator ? paragraphs.lastIndex : normalized.length + 1;
    const lead = raw.length - raw.trimStart().length;
    const length = raw.trim().length;
    if (length === 0) continue;
    const start = to - raw.length + lead;
    const end = start + length;
    if (length > CHUNK_SIZE) {
      close();
      for (let at = start; ; at += CHUNK_SIZE - CHUNK_OVERLAP) {
        const window = normalized.slice(at, Math.min(at + CHUNK_SIZE, end));
        const windowLead = window.length - window.trimStart().length;
        const windowLength = window.trim().length;
        if (windowLength > 0) chunks.push(normalized.slice(at + windowLead, at + windowLead + windowLength));
        if (at + CHUNK_SIZE >= end) break;
      }
      continue;
    }
    const paragraph = { start, end, length, text: null };
    if (current === null) {
      current = paragraph;
      continue;
    }
    if (current.length + 2 + length <= CHUNK_SIZE) {
      current = current.text === null && start - current.end === 2
        ? { start: current.start, end, length: current.length + 2 + length, text: null }
        : { start, end, length: current.length + 2 + length, text: `${textOf(current)}\n\n${textOf(paragraph)}` };
      continue;
    }
    // The overlap: the chunk's last CHUNK_OVERLAP characters, trimmed (a chunk ends with a
    // paragraph, so only their start may be blank).
    let tail;
    if (current.text === null) {
      const tailStart = Math.max(current.start, current.end - CHUNK_OVERLAP);
      const tailRaw = normalized.slice(tailStart, current.end);
      const tailLead = tailRaw.length - tailRaw.trimStart().length;
      const tailLength = tailRaw.trim().length;
      tail = { start: tailStart + tailLead, end: tailStart + tailLead + tailLength, length: tailLength, text: null };
    } else {
      const text = (current.text.length > CHUNK_OVERLAP ? current.text.slice(-CHUNK_OVERLAP) : current.text).trim();
      tail = { start: 0, end: 0, length: text.length, text };
    }
    close();
    if (tail.length === 0) current = paragraph;
    else if (tail.text === null && start - tail.end === 2) current = { start: tail.start, end, length: tail.length + 2 + length, text: null };
    else current = { start, end, length: tail.length + 2 + length, text: `${textOf(tail)}\n\n${textOf(paragraph)}` };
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
