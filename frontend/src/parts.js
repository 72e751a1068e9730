// The named functions through which the page's features call one another. Each slot is a
// function the boot, a handler or another feature calls; a slot nobody has filled yet is a named
// missing piece: calling it writes one console line naming it and returns nothing, so it never
// pretends to have worked (a missing probe leaves the runtime state "unknown"; a missing view
// draws nothing).
//
// A feature fills its slots by returning them from its set-up function listed in app.js; callers
// reach them through `ctx.parts.name(...)` at call time, so the order in which features are set up
// does not matter. An unknown name is refused so a typo cannot leave a slot silently missing.
// Several features call the slots marked "shared"; each is declared once here, owned by the
// feature named beside it.
export const LATER_PART_SLOTS = Object.freeze({
  // Runtime client and streaming.
  probeRuntime: 'runtime client',
  // Directives: the two header toggles.
  toggleStrict: 'directives',
  toggleSource: 'directives',
  // Chat request lifecycle.
  isRequestActive: 'chat request lifecycle', // shared: a request or the runtime activation runs
  requestPhaseActive: 'chat request lifecycle', // shared: a request phase other than idle runs
  updateRequestIndicators: 'chat request lifecycle',
  sendMessage: 'chat request lifecycle',
  stopRequest: 'chat request lifecycle',
  renderMarkdown: 'chat request lifecycle', // shared: (text) → sanitised HTML of an answer
  // Conversation view and Inspector.
  newConversation: 'conversation view',
  renderHistoryList: 'conversation view',
  renderConversation: 'conversation view',
  renderMessage: 'conversation view', // shared: (message, animate) → appends its row, returns its text container
  openConversation: 'conversation view', // shared: (id) → makes it the open one and renders it
  deleteConversation: 'conversation view',
  openDocumentViewer: 'conversation view', // shared: ({docId, chunkId, page, highlight}) → the viewer
  showContextInfo: 'conversation view', // shared: (strict, historyCount) → the Inspector's context panel
  renderActiveSources: 'conversation view', // shared: the Inspector's list of active sources
  refreshLastSource: 'conversation view',
  clearLastSource: 'conversation view',
  renderInspectorCommands: 'conversation view',
  onConversationClick: 'conversation view',
  openLastSource: 'conversation view',
  closeDocumentViewer: 'conversation view',
  // Knowledge sources and indexer.
  renderKnowledgeLists: 'knowledge sources',
  refreshSource: 'knowledge sources',
  openKnowledgeDialog: 'knowledge sources',
  chooseKnowledgeFolder: 'knowledge sources',
  addKnowledgeSource: 'knowledge sources',
  toggleKnowledgeSource: 'knowledge sources',
  removeKnowledgeSource: 'knowledge sources',
  // Model picker and Model Manager.
  chooseStartModel: 'model manager',
  renderModelLabel: 'model manager',
  renderModelList: 'model manager',
  toggleModelMenu: 'model manager',
  closeModelMenuOutside: 'model manager',
  setupModelManager: 'model manager',
  activateManagedRuntime: 'model manager',
  // Beta diagnostics.
  refreshDiagnostics: 'diagnostics',
  copyDiagnostics: 'diagnostics',
  recordGeneration: 'diagnostics', // shared: (facts of one finished generation) → the diagnostics ring
  recordRuntimeError: 'diagnostics', // shared: (error) → the diagnostics ring
  // Composer, autocomplete and tools library.
  closeAutocomplete: 'composer',
  closeAutocompleteOutside: 'composer',
  refreshRegistryViews: 'composer',
  onComposerInput: 'composer',
  onComposerKeydown: 'composer',
  adjustComposerHeight: 'composer', // shared: fits the composer's height to its text
  acceptAutocomplete: 'composer',
  highlightAutocomplete: 'composer',
  insertCommandTrigger: 'composer',
  insertSourceTrigger: 'composer',
  insertToken: 'composer',
  openLibrary: 'composer',
  closeLibrary: 'composer',
  onLibraryClick: 'composer',
  onLibraryKeydown: 'composer',
});

export function missingPiece(name, owner, log = console) {
  let told = false;
  const piece = () => {
    if (!told) {
      told = true;
      log.error(`Errore: parte non ancora collegata: ${name} (${owner})`);
    }
    return undefined;
  };
  piece.missing = true;
  return piece;
}

export function createLaterParts(provided = {}, log = console) {
  const parts = {};
  for (const [name, owner] of Object.entries(LATER_PART_SLOTS)) parts[name] = missingPiece(name, owner, log);
  return fillParts(parts, provided);
}

// Fills slots of an existing parts object, so pieces built after it (and holding it) can call
// each other through it at call time.
export function fillParts(parts, provided) {
  for (const name of Object.keys(provided)) {
    if (!(name in LATER_PART_SLOTS)) throw new Error(`Parte sconosciuta: ${name}`);
    if (typeof provided[name] !== 'function') throw new TypeError(`Parte non valida: ${name}`);
  }
  Object.assign(parts, provided);
  return parts;
}

export function missingParts(parts) {
  return Object.keys(parts).filter((name) => parts[name].missing === true);
}
