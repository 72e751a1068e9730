// The page shell: the page context (elements, stores, bridge, notification line, dialogs, drawers,
// theme) and the boot. The boot restores the stored lists, the theme and the system line, probes
// the runtime, renders the lists and the open conversation, and only then binds the features'
// handlers, so nothing the user does acts before the runtime probe has answered. A stage or a
// binding that throws is logged and the boot goes on: a damaged record or a broken view never
// leaves a page that answers nothing.
import { APP_CHANNEL, APP_VERSION, HISTORY_LIMIT } from './constants.js';
import { createAppState } from './state.js';
import { createConversationStore, createKnowledgeStore, createPreferencesStore } from './persistence/stores.js';
import { latestConversation } from './persistence/records.js';
import { createToast } from './ui/toast.js';
import { createPageDialogs } from './ui/modals.js';
import { createDrawers } from './ui/drawers.js';
import { createTheme } from './ui/theme.js';

export const PAGE_IDS = Object.freeze([
  'chatApp', 'chatSidebar', 'systemMeta', 'newChat', 'historySearch', 'historyList', 'historyEmpty',
  'addKnowledgeBtn', 'knowledgeList', 'knowledgeEmpty', 'activeSpaceBtn', 'exportAll', 'importBtn', 'settingsBtn',
  'clearAll', 'sidebarBackdrop', 'inspectorBackdrop', 'menuToggle', 'modelTrigger', 'selectedModel', 'selectedMeta',
  'modelMenu', 'addModel', 'manageModels', 'strictBtn', 'sourceBtn', 'inspectorToggle', 'exportChat', 'themeBtn', 'chatScroll',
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

export { latestConversation };

export function systemLine(os) {
  return `${APP_VERSION} ${APP_CHANNEL} · Local-first · ${String(os).toUpperCase()}`;
}


// Builds the page context. `env` holds the platform: window, document, storage, indexedDB,
// bridge, confirm, download, now, random, log, and the model the state starts with
// (`startModel`). Everything a feature needs is reachable from the context.
export function createPageContext(env) {
  const { window: win, document: doc } = env;
  const log = env.log || console;
  const now = env.now || Date.now;
  const random = env.random || Math.random;
  const el = pageElements(doc);
  const toast = createToast(el.toast, win);
  const deps = { storage: env.storage, indexedDB: env.indexedDB, toast, log, now, random };
  const stores = {
    conversations: createConversationStore(deps),
    knowledge: createKnowledgeStore(deps),
    preferences: createPreferencesStore(deps),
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
    state: createAppState({ log, activeModel: env.startModel }),
    el,
    stores,
    bridge: env.bridge,
    toast,
    confirm: env.confirm,
    now,
    random,
    log,
    dialogs: createPageDialogs(el, (fn) => win.requestAnimationFrame(fn)),
    drawers: createDrawers(el, win),
    theme,
    download: env.download,
  };
}

function reportFailure(ctx, what, error) {
  ctx.log.error('Errore avvio pagina:', what, error);
}

// Runs `run`; a throw or a rejection is logged under `what` and resolves to undefined.
async function attempt(ctx, what, run) {
  try {
    return await run();
  } catch (error) {
    reportFailure(ctx, what, error);
    return undefined;
  }
}

function startUnawaited(ctx, what, run) {
  try {
    Promise.resolve(run()).catch((error) => ctx.log.error(what, error));
  } catch (error) {
    ctx.log.error(what, error);
  }
}

// The boot's stages in their order, each finished before the next. `features` is the page's list
// of `[name, feature]` (app.js) in the order their `bind()` is called; the stages call the
// features named runtime, models, knowledge, conversation, composer and chat. Resolves once the
// handlers are bound; `onStep(n, what)` (optional) is told as the n-th stage, named `what`, begins.
export async function boot(ctx, features, onStep = () => {}) {
  const { state, stores, el } = ctx;
  const { runtime, models, knowledge, conversation, composer, chat } = Object.fromEntries(features);
  // A call that throws or rejects is logged and gives undefined; the calls after it still run.
  const piece = (what, run) => attempt(ctx, what, run);
  const stages = [
    ['conversations', async () => {
      state.conversations = await stores.conversations.list();
    }],
    ['knowledge', async () => {
      state.knowledge = await stores.knowledge.list();
    }],
    ['favourites', async () => {
      state.favoriteToolIds = await stores.preferences.getFavorites();
    }],
    ['theme', async () => {
      await ctx.theme.applyStored();
      ctx.theme.followSystem();
    }],
    ['system and model', async () => {
      await attempt(ctx, 'system line', async () => {
        state.currentOS = await ctx.bridge.getOS();
        el.systemMeta.textContent = systemLine(state.currentOS);
      });
      await piece('chooseStartModel', () => models.chooseStartModel());
      piece('renderModelLabel', () => models.renderModelLabel());
      piece('renderModelList', () => models.renderModelList());
    }],
    // The probe may take as long as its time-outs; nothing is attached meanwhile.
    ['runtime probe', () => piece('probeRuntime', () => runtime.probeRuntime({ recordDiagnostics: true }))],
    ['knowledge save', () => {
      startUnawaited(ctx, 'Errore salvataggio Knowledge:', () => stores.knowledge.save(state.knowledge));
    }],
    ['Inspector labels', () => {
      el.contextMessageLimit.textContent = String(HISTORY_LIMIT);
      el.contextMessageCount.textContent = '0';
      el.contextPolicy.textContent = 'STANDARD';
      el.strictBtn.setAttribute('aria-pressed', 'false');
      el.sourceBtn.setAttribute('aria-pressed', 'false');
      el.inspectorToggle.setAttribute('aria-expanded', 'false');
      el.composer.setAttribute('aria-expanded', 'false');
    }],
    ['lists', () => {
      piece('renderKnowledgeLists', () => knowledge.renderKnowledgeLists());
      piece('renderInspectorCommands', () => conversation.renderInspectorCommands());
      piece('refreshRegistryViews', () => composer.refreshRegistryViews());
    }],
    ['open conversation', () => {
      const latest = latestConversation(state.conversations);
      if (latest) state.activeId = latest.id;
      piece('renderHistoryList', () => conversation.renderHistoryList());
      piece('renderConversation', () => conversation.renderConversation());
      piece('refreshLastSource', () => conversation.refreshLastSource());
    }],
    // Each active source is refreshed silently in list order; the boot does not wait for them.
    ['knowledge refresh', () => {
      for (const source of state.knowledge) {
        if (source.active) startUnawaited(ctx, 'Errore indicizzazione Knowledge:', () => knowledge.refreshSource(source.id, { silent: true }));
      }
    }],
    ['handlers', () => {
      piece('closeAutocomplete', () => composer.closeAutocomplete());
      ctx.drawers.closeSidebar();
      piece('updateRequestIndicators', () => chat.updateRequestIndicators());
      bindFeatures(ctx, features);
    }],
  ];
  for (const [index, [what, run]] of stages.entries()) {
    onStep(index + 1, what);
    await attempt(ctx, what, run);
  }
}

// Calls each feature's `bind()` in the list's order. A feature whose binding throws is logged
// under its name; the features after it are still bound.
export function bindFeatures(ctx, features) {
  for (const [what, feature] of features) {
    if (typeof feature.bind !== 'function') continue;
    try {
      feature.bind();
    } catch (error) {
      reportFailure(ctx, what, error);
    }
  }
}
