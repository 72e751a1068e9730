// AppState: the page's one in-memory state object, with the values it holds before the boot runs.
// Each member is changed by the module that owns it; after every change the affected lists are
// rebuilt from this state.
import { catalogueEntry, MANAGED_MODEL_ID } from './models/catalogue.js';

export function idleRequest() {
  return { phase: 'idle', requestId: null, conversationId: null, controller: null, startedAt: null, firstTokenAt: null };
}

export function createAppState() {
  return {
    conversations: [],
    knowledge: [],
    favoriteToolIds: new Set(),
    activeId: null,
    strictMode: false,
    sourceMode: false,
    currentOS: 'unknown',
    activeModel: catalogueEntry(MANAGED_MODEL_ID),
    request: idleRequest(),
    runtime: { mode: 'unknown', status: 'unknown', endpoint: '', model: null },
    activeAcIndex: -1,
    currentAcItems: [],
    currentAcMatch: null,
    lastSourceRef: null,
  };
}
