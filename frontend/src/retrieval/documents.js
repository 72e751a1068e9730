// IndexedDocument: one knowledge file with text, as the Document Store keeps it; and the demo
// document and snippet that stand in for a knowledge folder in mock mode.
import { extensionOf, isDocxName } from '../bridge/scan.js';
import { fnv1aBase36, normalizeDocumentText } from './text.js';

export const DOCX_WITHOUT_ID = 'Documento DOCX senza ID persistente';

const DOCX_ID = /^doc-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export function formatLabel(name) {
  const extension = extensionOf(String(name));
  if (extension === 'md' || extension === 'markdown') return 'Markdown';
  if (extension === 'docx') return 'Word (DOCX)';
  return 'TXT';
}

// A TXT or Markdown id is stable for a relative path: it ends up in stored citations.
export function textDocumentId(sourceId, entry) {
  return `doc-${sourceId}-${fnv1aBase36(entry.relativePath || entry.name)}`;
}

// Throws DOCX_WITHOUT_ID for a DOCX entry whose documentId is not the back end's persistent form.
export function buildIndexedDocument(source, entry) {
  const docx = isDocxName(String(entry.name));
  if (docx && !(typeof entry.documentId === 'string' && DOCX_ID.test(entry.documentId))) {
    throw new Error(DOCX_WITHOUT_ID);
  }
  const document = {
    id: docx ? entry.documentId : textDocumentId(source.id, entry),
    sourceId: source.id,
    title: entry.name,
    path: entry.path,
  };
  if (docx) {
    document.originalPath = entry.originalPath || entry.path;
    document.cachedTextPath = entry.cachedTextPath;
    document.originalSha256 = entry.originalSha256;
    document.cacheHit = entry.cacheHit === true;
    document.originalStatus = entry.originalStatus || 'present';
  }
  // A text file's digest of the bytes its text was read from (a refresh hands it back).
  if (!docx && typeof entry.sha256 === 'string') document.sha256 = entry.sha256;
  document.relativePath = entry.relativePath || entry.name;
  document.meta = { fonte: source.name, formato: formatLabel(entry.name) };
  document.fullText = normalizeDocumentText(entry.text ?? '');
  return document;
}

export const DEMO_DOCUMENT_ID = 'doc-contract-2023';

const DEMO_LINES = [
  'Articolo 1. Premesse',
  'Le parti concordano le condizioni generali relative alla fornitura dei servizi IT descritti nel presente contratto.',
  '',
  'Articolo 2. Durata',
  'Il contratto decorre dalla data di sottoscrizione e ha durata annuale, salvo rinnovo o disdetta secondo le condizioni previste.',
  '',
  'Articolo 3. Penali e Risarcimenti',
  "Le parti concordano che il mancato rispetto dei termini di consegna comporterà l'attivazione automatica delle clausole di salvaguardia.",
  '',
  'In caso di inadempienza, la parte lesa ha diritto a un risarcimento pari al 10% del valore del contratto, previa notifica entro 30 giorni.',
  '',
  'Eventuali contenziosi saranno risolti presso il Foro competente.',
  '',
  'Articolo 4. Risoluzione',
  'La risoluzione anticipata è disciplinata dalle condizioni previste nel presente contratto e dalle eventuali integrazioni sottoscritte dalle parti.',
];

export const DEMO_DOCUMENT = Object.freeze({
  id: DEMO_DOCUMENT_ID,
  title: 'Contratto di Fornitura Servizi IT - 2023',
  meta: Object.freeze({ id: 'DOC-8892', pagine: '12', autore: 'Ufficio Legale', data: '12-10-2023' }),
  fullText: DEMO_LINES.join('\n'),
});

export const DEMO_SNIPPET = Object.freeze({
  docId: DEMO_DOCUMENT_ID,
  chunkId: 'chunk-article-3',
  docName: 'Contratto_Fornitura_2023.pdf',
  page: 4,
  text: DEMO_LINES[9],
  highlight: DEMO_LINES[9],
});
