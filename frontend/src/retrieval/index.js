// Document Store, retrieval and the response router: the page's grounded-answer pieces.
export { CHUNK_OVERLAP, CHUNK_SIZE, chunkText, fnv1aBase36, normalizeDocumentText, normalizeForSearch } from './text.js';
export {
  DEMO_DOCUMENT,
  DEMO_DOCUMENT_ID,
  DEMO_SNIPPET,
  DOCX_WITHOUT_ID,
  buildIndexedDocument,
  formatLabel,
  textDocumentId,
} from './documents.js';
export { IndexedChunk, createSourceIndexBuilder } from './source-index.js';
export { PHRASE_MIN_LENGTH, TERM_MIN_LENGTH, prepareQuery, queryOf, scoreChunk, scoreChunks } from './score.js';
export { createDocumentStore } from './store.js';
export { RESULT_LIMIT, createRetrievalAdapter, highlightWindow, rankHead, scopeSourceIds, selectHits } from './adapter.js';
export { citationsOf, createResponseRouter, deterministicAnswer, routeTrace, toCitation } from './router.js';
export { createRetrievalFeature } from './feature.js';
