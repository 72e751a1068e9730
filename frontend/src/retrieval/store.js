// The Document Store: the documents of every indexed knowledge source by id, each source's chunk
// list and its search index, all in memory and rebuilt at every start; in mock mode also the demo
// document, which is never stored.
//
// `indexSource` builds a source's documents, chunks and index in slices of about `sliceMs`,
// giving the page back its thread between slices, and then replaces the source in one
// synchronous step: a search sees the old source or the new one, never a mix, and a failure or
// an abort while building leaves the old one as it was.
import { buildIndexedDocument, DEMO_DOCUMENT, DEMO_DOCUMENT_ID } from './documents.js';
import { createSourceIndexBuilder } from './source-index.js';
import { chunkNormalizedText } from './text.js';

export const INDEX_SLICE_MS = 20;

const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

export function createDocumentStore({
  getMode = () => 'llama',
  now = () => performance.now(),
  yieldToPage = nextTask,
  sliceMs = INDEX_SLICE_MS,
} = {}) {
  const documents = new Map();
  const chunksBySource = new Map();
  const indexes = new Map();

  function clearSource(sourceId) {
    for (const [id, document] of documents) {
      if (document.sourceId === sourceId) documents.delete(id);
    }
    chunksBySource.delete(sourceId);
    indexes.delete(sourceId);
  }

  // Resolves to the number of kept documents (those with text, counted before documents that
  // share an id replace one another) and of chunks. Rejects with "Documento DOCX senza ID
  // persistente" for a DOCX entry without its persistent id, or with the signal's reason.
  async function indexSource(source, entries, { signal } = {}) {
    signal?.throwIfAborted();
    const expectedChars = entries.reduce((sum, entry) => sum + (typeof entry.text === 'string' ? entry.text.length : 0), 0);
    const builder = createSourceIndexBuilder({ expectedChars });
    const kept = [];
    let sliceStart = now();
    const pause = async () => {
      if (now() - sliceStart < sliceMs) return;
      await yieldToPage();
      signal?.throwIfAborted();
      sliceStart = now();
    };
    for (const entry of entries) {
      const document = buildIndexedDocument(source, entry);
      if (!document.fullText) continue;
      kept.push(document);
      builder.addDocument(document);
      for (const text of chunkNormalizedText(document.fullText)) {
        builder.addChunk(text);
        await pause();
      }
      await pause();
    }
    for (const step of builder.finishSteps()) {
      void step;
      await pause();
    }
    const { index } = builder;
    signal?.throwIfAborted();
    clearSource(source.id);
    for (const document of kept) documents.set(document.id, document);
    chunksBySource.set(source.id, index.chunks);
    indexes.set(source.id, index);
    return { documentCount: kept.length, chunkCount: index.chunks.length };
  }

  function listBySource(sourceId) {
    return [...documents.values()].filter((document) => document.sourceId === sourceId);
  }

  function getChunks(sourceIds) {
    return sourceIds.flatMap((id) => chunksBySource.get(id) ?? []);
  }

  // The search indexes of the known sources among `sourceIds`, in the given order.
  function searchIndexes(sourceIds) {
    return sourceIds.filter((id) => indexes.has(id)).map((id) => indexes.get(id));
  }

  function lookUp(id) {
    if (documents.has(id)) return documents.get(id);
    return getMode() === 'mock' && id === DEMO_DOCUMENT_ID ? DEMO_DOCUMENT : null;
  }

  return {
    documents,
    chunksBySource,
    indexSource,
    clearSource,
    listBySource,
    getChunks,
    searchIndexes,
    get: async (id) => lookUp(id),
    has: (id) => lookUp(id) !== null,
  };
}
