// The Document Store: the documents of every indexed knowledge source by id, each source's chunk
// list and its search index, all in memory and rebuilt at every start; in mock mode also the demo
// document, which is never stored.
//
// `indexSource` (or `startSource`, fed entry by entry while they arrive) builds a source's
// documents, chunks and index in slices of about `sliceMs`, giving the page back its thread
// between slices, and then replaces the source in one synchronous step: a search sees the old
// source or the new one, never a mix, and a failure or an abort while building leaves the old
// one as it was.
//
// `subscribe(listener)` calls the listener after every such replacement and every removal of a
// source, in the same synchronous step; it returns the function that ends the subscription.
// A listener that throws is logged to `log`.
import { buildIndexedDocument, DEMO_DOCUMENT, DEMO_DOCUMENT_ID, DEMO_SNIPPET } from './documents.js';
import { createSourceIndexBuilder } from './source-index.js';
import { chunkNormalizedText } from './text.js';
import { createSlicer, createTaskYield, SLICE_MS } from '../tasks.js';

export function createDocumentStore({
  getMode = () => 'llama',
  now = () => performance.now(),
  yieldToPage = createTaskYield({ setTimeout: (fn, ms) => setTimeout(fn, ms) }),
  sliceMs = SLICE_MS,
  log = console,
} = {}) {
  const documents = new Map();
  const chunksBySource = new Map();
  const indexes = new Map();
  const listeners = new Set();
  // Each source's chunks by id, made at the first look-up after the source changed.
  const chunkMaps = new Map();
  // The page's slices: builds that run side by side share them, so together they hold the
  // thread for about `sliceMs` at a time.
  const slicer = createSlicer({ now, yieldToPage, sliceMs });

  // A listener that throws is logged; the store's change stands and the other listeners are told.
  function changed() {
    for (const listener of [...listeners]) {
      try {
        listener();
      } catch (error) {
        log.error('Errore aggiornamento vista:', error);
      }
    }
  }

  function subscribe(listener) {
    listeners.add(listener);
    return () => listeners.delete(listener);
  }

  // Each source's document ids as it put them in (a later source's document of the same id
  // replaces the entry, and then belongs to that source).
  const idsBySource = new Map();
  // Each source's documents in the order its index holds them.
  const indexedBySource = new Map();
  const heldBy = (sourceId) => [...(idsBySource.get(sourceId) ?? [])].filter((id) => documents.get(id)?.sourceId === sourceId);

  function dropSource(sourceId) {
    chunkMaps.delete(sourceId);
    for (const id of heldBy(sourceId)) documents.delete(id);
    idsBySource.delete(sourceId);
    indexedBySource.delete(sourceId);
    chunksBySource.delete(sourceId);
    indexes.delete(sourceId);
  }

  function clearSource(sourceId) {
    dropSource(sourceId);
    changed();
  }

  // A source's next index, built while its entries arrive: `add` hands over the entries in
  // order, and they are built in slices while the caller waits for more; `finish` builds what
  // is left and then replaces the source in one synchronous step, resolving to the number of
  // kept documents (those with text, counted before documents that share an id replace one
  // another) and of chunks. The first failure, "Documento DOCX senza ID persistente" for a DOCX
  // entry without its persistent id or the signal's reason, ends the build and rejects `finish`;
  // nothing changes in the store before `finish`, and a build never finished changes nothing.
  //
  // An index is a function of its documents' ids, names and texts in order. While every entry
  // so far matches the held index's document at its place, nothing is built: when the whole
  // list matches, the source keeps its index and chunks and takes the new documents' other
  // facts; at the first difference the documents matched so far are built, and the rest follow.
  function startSource(source, { signal, expectedChars = 0 } = {}) {
    const heldIndex = indexes.get(source.id);
    const held = heldIndex ? indexedBySource.get(source.id) : [];
    let matching = held.length > 0;
    let builder = null;
    const kept = [];
    const queue = [];
    let next = 0;
    let failure = null;
    let running = null;
    const pause = async () => {
      if (await slicer.pause()) signal?.throwIfAborted();
    };
    async function indexDocument(document) {
      builder ??= createSourceIndexBuilder({ expectedChars });
      builder.addDocument(document);
      for (const text of chunkNormalizedText(document.fullText)) {
        builder.addChunk(text);
        await pause();
      }
      await pause();
    }
    async function stopMatching() {
      matching = false;
      for (const document of kept) await indexDocument(document);
    }
    async function build(entry) {
      const document = buildIndexedDocument(source, entry);
      if (!document.fullText) return;
      // A document whose text is the one the store holds keeps the held text, so a refresh
      // that changed nothing holds each text once.
      const stored = documents.get(document.id);
      if (stored?.sourceId === source.id && stored.fullText === document.fullText) document.fullText = stored.fullText;
      kept.push(document);
      const at = held[kept.length - 1];
      if (matching && at !== undefined && at.id === document.id && at.title === document.title && at.fullText === document.fullText) {
        await pause();
        return;
      }
      // The first difference: the documents matched so far are built, this one with them.
      if (matching) await stopMatching();
      else await indexDocument(document);
    }
    async function drain() {
      try {
        while (next < queue.length && failure === null) {
          const entry = queue[next];
          queue[next] = undefined;
          next += 1;
          await build(entry);
        }
      } catch (error) {
        failure = { error };
      }
      running = null;
    }
    return {
      add(entry) {
        if (failure !== null) return;
        queue.push(entry);
        running ??= drain();
      },
      async finish() {
        while (running) await running;
        if (failure) throw failure.error;
        const unchanged = matching && kept.length === held.length;
        if (matching && !unchanged) await stopMatching();
        let index = unchanged ? heldIndex : null;
        if (index === null) {
          builder ??= createSourceIndexBuilder({ expectedChars });
          for (const step of builder.finishSteps()) {
            void step;
            await pause();
          }
          ({ index } = builder);
        }
        signal?.throwIfAborted();
        // The chunks by id stay valid while the chunks do.
        const chunkMap = unchanged && indexes.get(source.id) === heldIndex ? chunkMaps.get(source.id) : undefined;
        dropSource(source.id);
        if (chunkMap) chunkMaps.set(source.id, chunkMap);
        for (const document of kept) documents.set(document.id, document);
        idsBySource.set(source.id, new Set(kept.map((document) => document.id)));
        indexedBySource.set(source.id, kept);
        chunksBySource.set(source.id, index.chunks);
        indexes.set(source.id, index);
        changed();
        return { documentCount: kept.length, chunkCount: index.chunks.length };
      },
    };
  }

  // The whole of `entries` at once (see startSource).
  async function indexSource(source, entries, { signal } = {}) {
    signal?.throwIfAborted();
    const expectedChars = entries.reduce((sum, entry) => sum + (typeof entry.text === 'string' ? entry.text.length : 0), 0);
    const build = startSource(source, { signal, expectedChars });
    for (const entry of entries) build.add(entry);
    return build.finish();
  }

  function listBySource(sourceId) {
    return heldBy(sourceId).map((id) => documents.get(id));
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

  // The text of the chunk `chunkId` of the document `docId` (the demo passage in mock mode), or
  // null when the store does not hold it.
  function passage(docId, chunkId) {
    if (getMode() === 'mock' && docId === DEMO_DOCUMENT_ID && chunkId === DEMO_SNIPPET.chunkId) return DEMO_SNIPPET.text;
    const document = documents.get(docId);
    if (!document) return null;
    let chunks = chunkMaps.get(document.sourceId);
    if (!chunks) {
      chunks = new Map((chunksBySource.get(document.sourceId) ?? []).map((chunk) => [chunk.chunkId, chunk]));
      chunkMaps.set(document.sourceId, chunks);
    }
    const chunk = chunks.get(chunkId);
    return chunk && chunk.docId === docId ? chunk.text : null;
  }

  return {
    documents,
    chunksBySource,
    startSource,
    indexSource,
    clearSource,
    subscribe,
    passage,
    listBySource,
    getChunks,
    searchIndexes,
    get: async (id) => lookUp(id),
    has: (id) => lookUp(id) !== null,
  };
}
