// KnowledgeIndexer: turns one knowledge source into the documents of the Document Store. A
// refresh either replaces the source's whole index or leaves it untouched: every failure below
// is thrown before the hand-over, and the Document Store itself changes nothing when it rejects.
// Registered DOCX files that have disappeared from the folder are served from their verified
// cached text.
import { isDocxName } from '../bridge/scan.js';

export const INDEXER_MESSAGES = Object.freeze({
  docxImport: 'Importazione DOCX incompleta: indice precedente conservato',
  foreignRecord: 'Fonte DOCX recuperata incoerente',
  outsideSource: 'DOCX recuperato fuori dalla fonte',
  invalidPath: 'Percorso DOCX recuperato non valido',
  notScanned: 'DOCX non letto dalla scansione: indice precedente conservato',
  invalidCache: 'Cache DOCX non valida: indice precedente conservato',
  duplicateId: 'ID DOCX duplicato nel recupero',
});

// "\" becomes "/", trailing "/" go, and nothing left is the root "/".
export function normalizeFolderPath(path) {
  const slashed = String(path).replace(/\\/g, '/').replace(/\/+$/, '');
  return slashed === '' ? '/' : slashed;
}

const isNonEmpty = (value) => typeof value === 'string' && value !== '';

function scannedDocxSets(files) {
  const paths = new Set();
  const ids = new Set();
  const hashes = new Set();
  for (const file of files) {
    if (!isDocxName(file.name ?? '')) continue;
    paths.add(file.originalPath ?? file.path);
    if (file.documentId !== undefined) ids.add(file.documentId);
    if (isNonEmpty(file.originalSha256)) hashes.add(file.originalSha256);
  }
  return { paths, ids, hashes };
}

function recoveredEntry(record, rest) {
  const parts = rest.split('/');
  return {
    path: record.originalPath,
    originalPath: record.originalPath,
    relativePath: rest,
    name: parts[parts.length - 1],
    text: record.text,
    documentId: record.documentId,
    cachedTextPath: record.cachedTextPath,
    originalSha256: record.originalSha256,
    originalStatus: 'missing',
    cacheHit: true,
  };
}

// The entries the recovered records add to the scan's files; throws on any inconsistency.
export function reconcileRecovered(source, files, records, { signal } = {}) {
  const entries = [...files];
  const scanned = scannedDocxSets(files);
  const root = normalizeFolderPath(source.path);
  const prefix = root === '/' ? '/' : `${root}/`;
  const flat = source.scope === 'flat';
  const added = new Set();
  for (const record of records) {
    signal?.throwIfAborted();
    if (!record || record.sourceId !== source.id) throw new Error(INDEXER_MESSAGES.foreignRecord);
    const original = normalizeFolderPath(record.originalPath ?? '');
    if (!original.startsWith(prefix)) throw new Error(INDEXER_MESSAGES.outsideSource);
    const rest = original.slice(prefix.length);
    const components = rest.split('/');
    if (rest === '' || components.some((part) => part === '' || part === '.' || part === '..')) {
      throw new Error(INDEXER_MESSAGES.invalidPath);
    }
    if (flat && components.length > 1) continue;
    if (scanned.paths.has(record.originalPath) || scanned.ids.has(record.documentId)) continue;
    if (record.originalStatus !== 'missing') throw new Error(INDEXER_MESSAGES.notScanned);
    if ((record.cacheError !== null && record.cacheError !== undefined) || typeof record.text !== 'string' || record.text.trim() === '') {
      throw new Error(INDEXER_MESSAGES.invalidCache);
    }
    if (isNonEmpty(record.originalSha256) && scanned.hashes.has(record.originalSha256)) continue;
    if (added.has(record.documentId)) throw new Error(INDEXER_MESSAGES.duplicateId);
    added.add(record.documentId);
    entries.push(recoveredEntry(record, rest));
  }
  return entries;
}

// `deps.bridge` and `deps.documentStore` are read at each indexing (the page context fills them
// during its set-up).
// The Document Store builds the scanned files while the scan goes on (they come in scan order);
// the new index replaces the old only once the whole indexing has succeeded.
export function createKnowledgeIndexer(deps) {
  async function index(source, { signal } = {}) {
    const build = deps.documentStore.startSource(source, { signal });
    // The texts the store holds for the source's text files, with the digest of the bytes each
    // was read from: the scan has the shell leave out the text of a file whose bytes still have
    // it. The store keeps a text in its normalised form, which normalising leaves as it is.
    const held = new Map();
    for (const document of deps.documentStore.listBySource(source.id)) {
      if (document.sha256 !== undefined) held.set(document.path, { sha256: document.sha256, text: document.fullText });
    }
    let built = 0;
    const scan = await deps.bridge.readKnowledgeFiles(source.path, {
      recursive: source.scope !== 'flat',
      signal,
      sourceId: source.id,
      held: (path) => held.get(path),
      // The store takes each file's text; the scan's entry keeps the rest (what the
      // reconciliation below reads), so no text is held twice while the indexing goes on.
      onFile: (file) => {
        build.add({ ...file });
        delete file.text;
        built += 1;
      },
    });
    signal?.throwIfAborted();
    if (scan.errors.some((error) => error.format === 'DOCX')) throw new Error(INDEXER_MESSAGES.docxImport);
    // The reconciliation reads the text of a record whose original is missing, and of no other.
    const records = await deps.bridge.recoverRegisteredDocxForKnowledge(source.id, source.path, { missingTextsOnly: true });
    signal?.throwIfAborted();
    const entries = reconcileRecovered(source, scan.files, records, { signal });
    signal?.throwIfAborted();
    for (const entry of entries.slice(built)) build.add(entry);
    const counts = await build.finish();
    return { fileCount: counts.documentCount, chunkCount: counts.chunkCount, readErrors: scan.errors };
  }
  return { index };
}
