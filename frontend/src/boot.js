// The page shell: the page context (elements, stores, bridge, notification line, dialogs,
// drawers, theme, history actions) and the boot in twelve steps. No handler is attached before
// step 12, so nothing the user does acts before the runtime probe has answered.
import { APP_CHANNEL, APP_VERSION, HISTORY_LIMIT } from './constants.js';
import { createAppState } from './state.js';
import { createConversationStore, createKnowledgeStore, createPreferencesStore } from './store/stores.js';
import { createHistoryIO } from './store/history-io.js';
import { createToast } from './ui/toast.js';
import { closeDialog, hasModalSupport, openDialog } from './ui/modals.js';
import { createDrawers } from './ui/drawers.js';
import { createTheme } from './ui/theme.js';
import { createClearHistory } from './ui/clear-history.js';

export const PAGE_IDS = Object.freeze([
  'chatApp', 'chatSidebar', 'systemMeta', 'newChat', 'historySearch', 'historyList', 'historyEmpty',
  'addKnowledgeBtn', 'knowledgeList', 'knowledgeEmpty', 'activeSpaceBtn', 'exportAll', 'importBtn', 'settingsBtn',
  'clearAll', 'sidebarBackdrop', 'menuToggle', 'modelTrigger', 'selectedModel', 'selectedMeta', 'modelMenu',
  'addModel', 'manageModels', 'strictBtn', 'sourceBtn', 'inspectorToggle', 'exportChat', 'themeBtn', 'chatScroll',
  'conversation', 'emptyState', 'autocompletePopup', 'composerBox', 'composer', 'send', 'attach', 'cmd', 'quickTools',
  'openLibraryBtn', 'chatInspector', 'defaultInspector', 'runtimeStatus', 'contextPolicy', 'contextMessageCount',
  'contextMessageLimit', 'inspectorSources', 'lastSourceCard', 'lastSourceTitle', 'lastSourceMeta', 'sourceLink',
  'inspectorCommands', 'docViewer', 'closeDocBtn', 'dvTitle', 'dvBadges', 'dvBody', 'settingsModal',
  'betaDiagnosticsText', 'refreshDiagnostics', 'copyDiagnostics', 'modalExportChat', 'modalExportAll', 'modalImport',
  'modalClearAll', 'closeSettings', 'knowledgeModal', 'folderName', 'folderPath', 'chooseKnowledgeFolder',
  'folderScope', 'cancelKnowledge', 'confirmKnowledge', 'knowledgeModalList', 'cmdLibraryModal', 'closeLibraryBtn',
  'libraryContent', 'importFile', 'toast',
]);

export function pageElements(doc) {
  const el = {};
  for (const id of PAGE_IDS) {
    const element = doc.getElementById(id);
    if (!element) throw new Error(`Elemento della pagina mancante: ${id}`);
    el[id] = element;
  }
  return el;
}

export function systemLine(os) {
  return `${APP_VERSION} ${APP_CHANNEL} · Local-first · ${String(os).toUpperCase()}`;
}

// The conversation with the greatest updatedAt; on equal times the first in stored order.
export function latestConversation(conversations) {
  let latest = null;
  for (const conversation of conversations) {
    if (latest === null || conversation.updatedAt > latest.updatedAt) latest = conversation;
  }
  return latest;
}

// Builds the page context. `env` holds the platform: window, document, storage, bridge, confirm,
// now, random, log. Everything a later piece needs is reachable from the context.
export function createPageContext(env) {
  const { window: win, document: doc } = env;
  const log = env.log || console;
  const now = env.now || Date.now;
  const random = env.random || Math.random;
  const el = pageElements(doc);
  const toast = createToast(el.toast, win);
  const deps = { storage: env.storage, toast, log, now, random };
  const stores = {
    conversations: createConversationStore(deps),
    knowledge: createKnowledgeStore(deps),
    preferences: createPreferencesStore(deps),
  };
  // Without modal dialogs the page's dialogs are shown and hidden through `hidden` alone.
  for (const dialog of [el.settingsModal, el.knowledgeModal]) {
    if (!hasModalSupport(dialog)) dialog.hidden = true;
  }
  const frame = (fn) => win.requestAnimationFrame(fn);
  const dialogs = {
    openSettings: () => openDialog(el.settingsModal, el.closeSettings, frame),
    closeSettings: () => closeDialog(el.settingsModal),
    openKnowledge: () => openDialog(el.knowledgeModal, el.folderName, frame),
    closeKnowledge: () => closeDialog(el.knowledgeModal),
  };
  const theme = createTheme({
    root: doc.documentElement,
    prefs: stores.preferences,
    matchMedia: (query) => win.matchMedia(query),
    options: [...el.settingsModal.querySelectorAll('[data-theme]')],
    button: el.themeBtn,
    toast,
    log,
  });
  return {
    window: win,
    document: doc,
    state: createAppState(),
    el,
    stores,
    bridge: env.bridge,
    toast,
    confirm: env.confirm,
    now,
    random,
    log,
    dialogs,
    drawers: createDrawers(el, win),
    theme,
    download: env.download,
    // The later pieces (parts.js), set by the composition root.
    parts: null,
  };
}

function startUnawaited(ctx, what, run) {
  try {
    Promise.resolve(run()).catch((error) => ctx.log.error(what, error));
  } catch (error) {
    ctx.log.error(what, error);
  }
}

// The twelve steps. `parts` holds the later pieces (see parts.js). Resolves once the handlers are
// attached; `onStep(n)` (optional) is told as each step begins.
export async function boot(ctx, parts, onStep = () => {}) {
  const { state, stores, el } = ctx;
  onStep(1);
  state.conversations = await stores.conversations.list();
  onStep(2);
  state.knowledge = await stores.knowledge.list();
  onStep(3);
  state.favoriteToolIds = await stores.preferences.getFavorites();
  onStep(4);
  await ctx.theme.applyStored();
  ctx.theme.followSystem();
  onStep(5);
  state.currentOS = await ctx.bridge.getOS();
  el.systemMeta.textContent = systemLine(state.currentOS);
  await parts.chooseStartModel();
  parts.renderModelLabel();
  parts.renderModelList();
  onStep(6);
  await parts.probeRuntime();
  onStep(7);
  startUnawaited(ctx, 'Errore salvataggio Knowledge:', () => stores.knowledge.save(state.knowledge));
  onStep(8);
  el.contextMessageLimit.textContent = String(HISTORY_LIMIT);
  el.contextMessageCount.textContent = '0';
  el.contextPolicy.textContent = 'STANDARD';
  el.strictBtn.setAttribute('aria-pressed', 'false');
  el.sourceBtn.setAttribute('aria-pressed', 'false');
  el.inspectorToggle.setAttribute('aria-expanded', 'false');
  el.composer.setAttribute('aria-expanded', 'false');
  onStep(9);
  parts.renderKnowledgeLists();
  parts.renderInspectorCommands();
  parts.refreshRegistryViews();
  onStep(10);
  const latest = latestConversation(state.conversations);
  if (latest) state.activeId = latest.id;
  parts.renderHistoryList();
  parts.renderConversation();
  parts.refreshLastSource();
  onStep(11);
  for (const source of state.knowledge) {
    if (source.active) startUnawaited(ctx, 'Errore indicizzazione Knowledge:', () => parts.refreshSource(source.id, { silent: true }));
  }
  onStep(12);
  parts.closeAutocomplete();
  ctx.drawers.closeSidebar();
  parts.updateRequestIndicators();
  attachHandlers(ctx, parts);
}

// The handler table, attached in this order.
export function attachHandlers(ctx, parts) {
  const { el, drawers, dialogs, theme } = ctx;
  const on = (element, type, handler) => element.addEventListener(type, handler);
  const history = createHistoryIO({
    state: ctx.state,
    conversationStore: ctx.stores.conversations,
    toast: ctx.toast,
    log: ctx.log,
    now: ctx.now,
    random: ctx.random,
    download: ctx.download,
    views: parts,
  });
  const clearHistory = createClearHistory({
    state: ctx.state,
    conversationStore: ctx.stores.conversations,
    isRequestActive: () => Boolean(parts.isRequestActive()),
    confirm: ctx.confirm,
    toast: ctx.toast,
    views: parts,
  });
  const chooseImportFile = () => el.importFile.click();

  on(el.newChat, 'click', () => parts.newConversation());
  on(el.historySearch, 'input', () => parts.renderHistoryList());
  on(el.send, 'click', () => (parts.isRequestActive() ? parts.stopRequest() : parts.sendMessage()));
  on(el.composer, 'input', (event) => parts.onComposerInput(event));
  on(el.composer, 'keydown', (event) => parts.onComposerKeydown(event));
  on(el.conversation, 'click', (event) => parts.onConversationClick(event));
  on(el.cmd, 'click', () => parts.insertCommandTrigger());
  on(el.attach, 'click', () => parts.insertSourceTrigger());
  on(el.activeSpaceBtn, 'click', () => parts.insertToken('@Archivio_Locale'));
  on(el.strictBtn, 'click', () => parts.toggleStrict());
  on(el.sourceBtn, 'click', () => parts.toggleSource());
  on(el.inspectorToggle, 'click', () => drawers.toggleInspector());
  on(el.modelTrigger, 'click', (event) => parts.toggleModelMenu(event));
  parts.setupModelManager({ activateManagedRuntime: parts.activateManagedRuntime, isRequestActive: parts.isRequestActive });
  on(ctx.document, 'click', (event) => {
    parts.closeModelMenuOutside(event);
    parts.closeAutocompleteOutside(event);
  });
  on(el.themeBtn, 'click', () => theme.cycle());
  for (const option of el.settingsModal.querySelectorAll('[data-theme]')) {
    on(option, 'click', () => theme.choose(option.dataset.theme));
  }
  on(el.exportChat, 'click', () => history.exportConversation());
  on(el.exportAll, 'click', () => history.exportHistory());
  on(el.importBtn, 'click', chooseImportFile);
  on(el.importFile, 'change', () => {
    const file = el.importFile.files && el.importFile.files[0];
    if (file) history.importFile(file);
    el.importFile.value = '';
  });
  on(el.clearAll, 'click', () => clearHistory());
  on(el.settingsBtn, 'click', () => {
    dialogs.openSettings();
    parts.refreshDiagnostics();
  });
  on(el.closeSettings, 'click', () => dialogs.closeSettings());
  on(el.refreshDiagnostics, 'click', () => parts.refreshDiagnostics());
  on(el.copyDiagnostics, 'click', () => parts.copyDiagnostics());
  on(el.settingsModal, 'click', (event) => {
    if (event.target === el.settingsModal) dialogs.closeSettings();
  });
  on(el.settingsModal, 'close', () => el.settingsBtn.focus());
  on(el.modalExportChat, 'click', () => {
    history.exportConversation();
    dialogs.closeSettings();
  });
  on(el.modalExportAll, 'click', () => {
    history.exportHistory();
    dialogs.closeSettings();
  });
  on(el.modalImport, 'click', chooseImportFile);
  on(el.modalClearAll, 'click', () => {
    clearHistory();
    dialogs.closeSettings();
  });
  on(el.addKnowledgeBtn, 'click', () => parts.openKnowledgeDialog());
  on(el.chooseKnowledgeFolder, 'click', () => parts.chooseKnowledgeFolder());
  on(el.confirmKnowledge, 'click', () => parts.addKnowledgeSource());
  on(el.cancelKnowledge, 'click', () => dialogs.closeKnowledge());
  on(el.knowledgeModal, 'click', (event) => {
    if (event.target === el.knowledgeModal) dialogs.closeKnowledge();
  });
  on(el.knowledgeModal, 'close', () => el.addKnowledgeBtn.focus());
  on(el.openLibraryBtn, 'click', () => parts.openLibrary());
  on(el.closeLibraryBtn, 'click', () => parts.closeLibrary());
  on(el.cmdLibraryModal, 'click', (event) => parts.onLibraryClick(event));
  on(el.sourceLink, 'click', () => parts.openLastSource());
  on(el.closeDocBtn, 'click', () => parts.closeDocumentViewer());
  on(el.menuToggle, 'click', (event) => {
    event.stopPropagation();
    drawers.toggleSidebar();
  });
  on(el.sidebarBackdrop, 'click', () => drawers.closeSidebar());
  on(ctx.document, 'keydown', (event) => {
    if (event.key === 'Escape') drawers.onEscape();
  });
  on(ctx.window, 'resize', () => drawers.onResize());
}
