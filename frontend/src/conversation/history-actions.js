// Export, import and clearing of the whole history: the sidebar buttons and the settings rows.
// The settings rows close the dialog whatever the outcome ("Svuota" once the question was put).
// `conversation` is the conversation view, which importing and clearing have re-render.
import { isRequestActive, requestPhaseActive } from '../state.js';
import { createHistoryIO } from '../persistence/history-io.js';
import { createClearHistory } from './clear-history.js';

export function createHistoryActions(ctx, { conversation }) {
  const { el, dialogs } = ctx;
  const history = createHistoryIO({
    state: ctx.state,
    conversationStore: ctx.stores.conversations,
    toast: ctx.toast,
    log: ctx.log,
    now: ctx.now,
    random: ctx.random,
    download: ctx.download,
    requestRunning: () => requestPhaseActive(ctx.state),
    views: conversation,
  });
  const clearHistory = createClearHistory({
    state: ctx.state,
    conversationStore: ctx.stores.conversations,
    isRequestActive: () => isRequestActive(ctx.state),
    confirm: ctx.confirm,
    toast: ctx.toast,
    views: conversation,
  });
  const chooseImportFile = () => el.importFile.click();

  function bind() {
    const on = (element, type, handler) => element.addEventListener(type, handler);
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

  return { ...history, clearHistory, bind };
}
