// The user's side of the knowledge sources: choosing a folder, adding, refreshing, switching on
// and off, removing. DOM-free: `ctx` brings the state, stores, bridge, dialogs, toast, confirm,
// clock, random source and log; `fields` reads and writes the dialog's fields; `documentStore`
// holds the indexed documents. Every change of the list is saved and announced as `knowledge`.
import { isRequestActive, requestPhaseActive } from '../state.js';
import { freshId } from '../persistence/ids.js';
import { sourceTokenOf } from '../persistence/records.js';
import { createGatherer, createLimiter, createTaskYield } from '../tasks.js';
import { createKnowledgeIndexer } from './indexer.js';

export const KNOWLEDGE_TEXTS = Object.freeze({
  refuseRefresh: 'Interrompi la richiesta prima di aggiornare Knowledge',
  refuseChange: 'Interrompi la richiesta prima di modificare Knowledge',
  refuseRemove: 'Interrompi la richiesta prima di rimuovere Knowledge',
  indexing: 'Indicizzazione in corso…',
  partialSuffix: ' · alcuni file non leggibili',
  empty: 'Nessun file TXT/Markdown trovato',
  keptPrevious: 'Aggiornamento non riuscito · indice precedente conservato',
  failed: 'Indicizzazione non riuscita',
  indexError: 'Errore indicizzazione Knowledge:',
  pickError: 'Errore selezione cartella:',
  pickUnavailable: "Selezione cartella disponibile nell'app desktop",
  missingFields: 'Seleziona una cartella e assegna un nome',
  switchedOn: 'Cartella attivata · aggiornamento indice',
  switchedOff: 'Cartella disattivata',
  removed: 'Cartella rimossa',
});

const NAME_LIMIT = 60;
// How long the knowledge list waits to gather changes into one save and one redraw.
const SAVE_GATHER_MS = 100;
// Sources indexed at once. The others wait their turn, in the order their refreshes began,
// showing "In corso": a start-up of many sources never has all their scans and indexes in flight.
const INDEXINGS_AT_ONCE = 4;

// The last non-empty component of a folder path ("/" and "\" both separate), at most 60 characters.
export function folderNameOf(path) {
  const parts = String(path).split(/[/\\]/).filter((part) => part !== '');
  return (parts[parts.length - 1] ?? '').slice(0, NAME_LIMIT);
}

// The source token of the name; while another source holds it, "_" and up to three random
// base-36 characters are appended, drawn again until the token is free.
export function uniqueSourceToken(name, sources, random) {
  const base = sourceTokenOf(name);
  const taken = new Set(sources.map((source) => source.sourceToken));
  let token = base;
  while (taken.has(token)) {
    const digits = (random().toString(36).split('.')[1] || '').slice(0, 3);
    token = `${base}_${digits}`;
  }
  return token;
}

export function createKnowledgeSources(ctx, fields, documentStore) {
  const { state } = ctx;
  const indexer = createKnowledgeIndexer({ bridge: ctx.bridge, documentStore });
  const phaseActive = () => requestPhaseActive(state);
  const requestActive = () => isRequestActive(state);
  // A source by its id (the first one with it). Where each id was last seen is kept: the
  // start-up refreshes of thousands of sources look each of them up several times. A place that
  // no longer holds the id is found again in the list as it is now.
  let places = new Map();
  const find = (id) => {
    const list = state.knowledge;
    const at = places.get(id);
    if (at !== undefined && list[at]?.id === id) return list[at];
    places = new Map();
    list.forEach((source, i) => {
      if (!places.has(source.id)) places.set(source.id, i);
    });
    return places.has(id) ? list[places.get(id)] : undefined;
  };
  const indexingTurn = createLimiter(INDEXINGS_AT_ONCE);

  // Saves the list and announces it once for all the changes made close together: the
  // start-up refreshes of many sources change the list together and end one after another, and
  // each would otherwise rewrite and redraw the whole list twice. A change after a quiet spell is
  // saved in the next task (gathering whatever the same task changed as well); one within
  // SAVE_GATHER_MS of the last save waits for the end of that spell, so the list is saved at
  // most once per SAVE_GATHER_MS. Saves keep their order and the last one holds every change.
  // Resolves to whether the save succeeded; after a failed one the store's notice stays the last
  // word, no success text follows it.
  let flush = null;
  let spell = Promise.resolve();
  const nextTask = createTaskYield(ctx.window);
  const after = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const saves = createGatherer({
    ask: (turn) => spell.then(nextTask).then(turn),
    run: () => {
      const { resolve, reject } = flush;
      flush = null;
      const saved = new Promise((settle) => settle(ctx.stores.knowledge.save(state.knowledge)));
      spell = Promise.all([after(SAVE_GATHER_MS), saved.catch(() => {})]);
      saved.then((result) => {
        state.announce('knowledge');
        resolve(result !== false);
      }, reject);
    },
  });
  function saveAndAnnounce() {
    if (flush === null) {
      let settle;
      const promise = new Promise((resolve, reject) => (settle = { resolve, reject }));
      flush = { promise, ...settle };
      saves.request();
    }
    return flush.promise;
  }

  async function chooseFolder() {
    if (requestActive()) {
      ctx.toast(KNOWLEDGE_TEXTS.refuseChange);
      return;
    }
    let picked;
    try {
      picked = await ctx.bridge.selectKnowledgeFolder({ recursive: fields.scope() !== 'flat' });
    } catch (error) {
      ctx.log.error(KNOWLEDGE_TEXTS.pickError, error);
      ctx.toast(KNOWLEDGE_TEXTS.pickUnavailable);
      return;
    }
    if (picked === null || picked === undefined || Array.isArray(picked)) return;
    fields.setPath(picked);
    if (fields.name().trim() === '') fields.setName(folderNameOf(picked));
  }

  async function addSource() {
    if (requestActive()) {
      ctx.toast(KNOWLEDGE_TEXTS.refuseChange);
      return;
    }
    const name = fields.name().trim();
    const path = fields.path().trim();
    if (name === '' || path === '') {
      ctx.toast(KNOWLEDGE_TEXTS.missingFields);
      return;
    }
    const now = ctx.now();
    const source = {
      id: freshId('k', ctx.now, ctx.random),
      name,
      path,
      scope: fields.scope() === 'flat' ? 'flat' : 'recursive',
      status: 'indexing',
      files: 0,
      active: true,
      updatedAt: now,
      lastIndexedAt: null,
      errorCode: null,
      sourceToken: uniqueSourceToken(name, state.knowledge, ctx.random),
    };
    state.knowledge = [source, ...state.knowledge];
    await saveAndAnnounce();
    fields.clear();
    ctx.dialogs.closeKnowledge();
    await refresh(source.id);
  }

  // A source removed while its indexing ran (or waited its turn) gets no outcome, and whatever
  // the indexing handed to the Document Store is dropped again.
  async function refresh(id, { silent = false } = {}) {
    if (phaseActive()) {
      if (!silent) ctx.toast(KNOWLEDGE_TEXTS.refuseRefresh);
      return;
    }
    const source = find(id);
    if (!source) return;
    Object.assign(source, { status: 'indexing', errorCode: null, updatedAt: ctx.now() });
    if ((await saveAndAnnounce()) && !silent) ctx.toast(KNOWLEDGE_TEXTS.indexing);
    let outcome = null;
    let failure = null;
    await indexingTurn(async () => {
      if (!find(id)) return;
      try {
        outcome = await indexer.index(source);
      } catch (error) {
        failure = error;
      }
    });
    if (!find(id)) {
      documentStore.clearSource(id);
      return;
    }
    if (failure === null) {
      const now = ctx.now();
      const partial = outcome.readErrors.length > 0;
      Object.assign(source, {
        files: outcome.fileCount,
        status: outcome.fileCount > 0 ? 'ready' : 'empty',
        lastIndexedAt: now,
        updatedAt: now,
        errorCode: partial ? 'PARTIAL_READ_ERROR' : null,
      });
      if (!(await saveAndAnnounce()) || silent) return;
      if (source.status === 'ready') ctx.toast(`Indicizzati ${outcome.fileCount} file${partial ? KNOWLEDGE_TEXTS.partialSuffix : ''}`);
      else ctx.toast(KNOWLEDGE_TEXTS.empty);
      return;
    }
    ctx.log.error(KNOWLEDGE_TEXTS.indexError, failure);
    const held = documentStore.listBySource(id).length;
    Object.assign(source, { status: held > 0 ? 'ready' : 'error', files: held, errorCode: 'INDEXING_ERROR', updatedAt: ctx.now() });
    if ((await saveAndAnnounce()) && !silent) ctx.toast(held > 0 ? KNOWLEDGE_TEXTS.keptPrevious : KNOWLEDGE_TEXTS.failed);
  }

  async function toggle(id) {
    if (phaseActive()) {
      ctx.toast(KNOWLEDGE_TEXTS.refuseChange);
      return;
    }
    const source = find(id);
    if (!source) return;
    source.active = !source.active;
    source.updatedAt = ctx.now();
    const saved = await saveAndAnnounce();
    if (source.active) {
      if (saved) ctx.toast(KNOWLEDGE_TEXTS.switchedOn);
      await refresh(id, { silent: true });
    } else if (saved) {
      ctx.toast(KNOWLEDGE_TEXTS.switchedOff);
    }
  }

  async function remove(id) {
    if (phaseActive()) {
      ctx.toast(KNOWLEDGE_TEXTS.refuseRemove);
      return;
    }
    const source = find(id);
    if (!source) return;
    if (!(await ctx.confirm(`Rimuovere la cartella “${source.name}”?`))) return;
    state.knowledge = state.knowledge.filter((item) => item.id !== id);
    state.favoriteToolIds.delete(source.sourceToken);
    documentStore.clearSource(id);
    const saved = ctx.stores.knowledge.save(state.knowledge);
    void ctx.stores.preferences.setFavorites(state.favoriteToolIds);
    state.announce('knowledge');
    if ((await saved) !== false) ctx.toast(KNOWLEDGE_TEXTS.removed);
  }

  return { chooseFolder, addSource, refresh, toggle, remove };
}
