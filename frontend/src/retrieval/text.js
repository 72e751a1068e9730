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

// Windows of CHUNK_SIZE every CHUNK_SIZE - CHUNK_OVERLAP, the last one reaching the end.
function paragraphWindows(paragraph, chunks) {
  for (let start = 0; ; start += CHUNK_SIZE - CHUNK_OVERLAP) {
    const window = paragraph.slice(start, start + CHUNK_SIZE).trim();
    if (window) chunks.push(window);
    if (start + CHUNK_SIZE >= paragraph.length) return;
  }
}

// Paragraphs joined by a blank line up to CHUNK_SIZE; a chunk that would grow beyond it is closed
// and the next one starts with its last CHUNK_OVERLAP characters. A paragraph longer than
// CHUNK_SIZE is cut into windows of its own and carries nothing over. A chunk is therefore at
// most CHUNK_SIZE + CHUNK_OVERLAP + 2 long.
export function chunkText(text) {
  return chunkNormalizedText(normalizeDocumentText(text));
}

// chunkText of a text that normalizeDocumentText has already made.
export function chunkNormalizedText(normalized) {
  if (!normalized) return [];
  const chunks = [];
  let current = '';
  const close = () => {
    const done = current.trim();
    if (done) chunks.push(done);
    current = '';
  };
  for (const raw of normalized.split(/\n{2,}/)) {
    const paragraph = raw.trim();
    if (!paragraph) continue;
    if (paragraph.length > CHUNK_SIZE) {
      close();
      paragraphWindows(paragraph, chunks);
      continue;
    }
    const joined = current ? `${current}\n\n${paragraph}` : paragraph;
    if (joined.length <= CHUNK_SIZE) {
      current = joined;
      continue;
    }
    const tail = (current.length > CHUNK_OVERLAP ? current.slice(-CHUNK_OVERLAP) : current).trim();
    close();
    current = tail ? `${tail}\n\n${paragraph}` : paragraph;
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
