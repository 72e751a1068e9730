// The conversation view: the history list, the open conversation and the Inspector's sources.
// `bindConversation` attaches its handlers; the renders are slots of parts.js (renderHistoryList,
// renderConversation, ...) until this folder builds them.
import { createHistoryIO } from '../persistence/history-io.js';
import { createClearHistory } from './clear-history.js';

export function bindConversation(ctx, parts) {
  const { el } = ctx;
  el.newChat.addEventListener('click', () => parts.newConversation());
  el.historySearch.addEventListener('input', () => parts.renderHistoryList());
  el.conversation.addEventListener('click', (event) => parts.onConversationClick(event));
  el.sourceLink.addEventListener('click', () => parts.openLastSource());
  el.closeDocBtn.addEventListener('click', () => parts.closeDocumentViewer());
}

// Export, import and clearing of the whole history: the sidebar buttons and the settings rows.
// The settings rows close the dialog whatever the outcome ("Svuota" once the question was put).
export function bindHistoryActions(ctx, parts) {
  const { el, dialogs } = ctx;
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

  on(el.exportChat, 'click', () => history.exportConversation());
  on(el.exportAll, 'click', () => history.exportHistory());
  on(el.importBtn, 'click', chooseImportFile);
  on(el.importFile, 'change', () => {
    const file = el.importFile.files && el.importFile.files[0];
    if (file) history.importFile(file);
    el.importFile.value = '';
  });
  on(el.clearAll, 'click', () => clearHistory());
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
}
