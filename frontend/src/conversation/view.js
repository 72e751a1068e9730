// The conversation view: the history list, the open conversation's messages, the Inspector and
// the Document Viewer. `createConversationView` fills the view's slots; `bindConversation`
// attaches its handlers, which reach the view only through those slots.
//
// The lists are rebuilt from the records at every change; only the live answer of a turn is
// patched, by the send flow, in the text container `renderMessage` returns.
import { createHistoryIO } from '../persistence/history-io.js';
import { createClearHistory } from './clear-history.js';
import { createConversationActions } from './conversations.js';
import { createDocumentViewer } from './doc-viewer.js';
import { element } from './dom.js';
import { historyRows } from './history.js';
import { createInspector } from './inspector.js';
import { buildEmptyState, buildMessageRow } from './message-row.js';

export function createConversationView(ctx) {
  const { el, state } = ctx;
  const doc = ctx.document;
  const win = ctx.window;
  const parts = () => ctx.parts;
  const activeConversation = () => state.conversations.find((c) => c.id === state.activeId) ?? null;
  const hasDocument = (docId) => Boolean(docId && ctx.documentStore && ctx.documentStore.has(docId));
  // The Document Viewer's buttons in the message list and the references they open.
  const refs = new WeakMap();
  const rowView = {
    renderMarkdown: (text) => parts().renderMarkdown(text),
    hasDocument,
    later: (fn, ms) => win.setTimeout(fn, ms),
    refs,
  };
  const inspector = createInspector(ctx, hasDocument);
  const viewer = createDocumentViewer(ctx);
  const actions = createConversationActions({
    state,
    conversationStore: ctx.stores.conversations,
    isRequestActive: () => Boolean(parts().isRequestActive()),
    requestPhaseActive: () => Boolean(parts().requestPhaseActive()),
    confirm: (question) => ctx.confirm(question),
    toast: (text) => ctx.toast(text),
    now: ctx.now,
    random: ctx.random,
    views: {
      renderHistoryList: () => renderHistoryList(),
      renderConversation: () => renderConversation(),
      closeSidebar: () => ctx.drawers.closeSidebar(),
      focusComposer: () => el.composer.focus(),
    },
  });
  state.subscribe(['knowledge'], () => inspector.renderActiveSources());

  function renderMessage(message, animate = false) {
    const { row, container } = buildMessageRow(doc, message, animate === true, rowView);
    el.conversation.append(row);
    return container;
  }

  function renderConversation() {
    el.conversation.replaceChildren();
    const conversation = activeConversation();
    if (!conversation || conversation.messages.length === 0) {
      el.conversation.append(buildEmptyState(doc));
    } else {
      for (const message of conversation.messages) renderMessage(message, false);
      win.requestAnimationFrame(() => {
        el.chatScroll.scrollTop = el.chatScroll.scrollHeight;
      });
    }
    inspector.refreshLastSource(conversation);
    inspector.showConversationContext(conversation);
  }

  function historyItem(conversation, time) {
    const active = conversation.id === state.activeId;
    const item = element(doc, 'div', active ? 'history-item active' : 'history-item');
    item.dataset.id = conversation.id;
    item.tabIndex = 0;
    item.setAttribute('role', 'button');
    item.setAttribute('aria-label', `Apri conversazione ${conversation.title}`);
    if (active) item.setAttribute('aria-current', 'true');
    const remove = element(doc, 'button', 'history-item-delete', '×');
    remove.type = 'button';
    remove.title = 'Elimina';
    remove.setAttribute('aria-label', `Elimina ${conversation.title}`);
    item.append(
      element(doc, 'div', 'history-item-title', conversation.title),
      element(doc, 'span', 'history-item-time', time),
      element(doc, 'div', 'history-item-preview', conversation.preview || 'Nessun messaggio'),
      remove,
    );
    return item;
  }

  function renderHistoryList() {
    const rows = historyRows(state.conversations, el.historySearch.value, ctx.now());
    el.historyList.replaceChildren();
    el.historyEmpty.hidden = rows.length > 0;
    for (const row of rows) {
      el.historyList.append(row.group !== undefined ? element(doc, 'div', 'history-group', row.group) : historyItem(row.conversation, row.time));
    }
  }

  function fillComposer(prompt) {
    el.composer.value = prompt;
    el.composer.focus();
    parts().adjustComposerHeight();
  }

  // Clicks in the message list: a suggestion of the empty state fills the composer (it never
  // sends); a citation or an excerpt's link opens its document.
  function onConversationClick(event) {
    const target = event.target;
    if (!target || typeof target.closest !== 'function') return;
    const suggestion = target.closest('.suggestion');
    if (suggestion && suggestion.dataset.prompt) {
      fillComposer(suggestion.dataset.prompt);
      return;
    }
    const button = target.closest('button');
    if (button && refs.has(button)) viewer.openDocumentViewer(refs.get(button));
  }

  function openLastSource() {
    if (state.lastSourceRef) viewer.openDocumentViewer(state.lastSourceRef);
  }

  return {
    newConversation: actions.newConversation,
    openConversation: actions.openConversation,
    deleteConversation: actions.deleteConversation,
    renderHistoryList,
    renderConversation,
    renderMessage,
    showContextInfo: inspector.showContextInfo,
    renderActiveSources: inspector.renderActiveSources,
    refreshLastSource: () => inspector.refreshLastSource(activeConversation()),
    clearLastSource: inspector.clearLastSource,
    renderInspectorCommands: inspector.renderInspectorCommands,
    onConversationClick,
    openLastSource,
    openDocumentViewer: viewer.openDocumentViewer,
    closeDocumentViewer: viewer.closeDocumentViewer,
  };
}

const historyItemOf = (target) => (target && typeof target.closest === 'function' ? target.closest('.history-item') : null);

// The history items: a click or Enter or Space on an item opens it; its delete button deletes
// it without opening it.
export function bindConversation(ctx, parts) {
  const { el } = ctx;
  el.newChat.addEventListener('click', () => parts.newConversation());
  el.historySearch.addEventListener('input', () => parts.renderHistoryList());
  el.historyList.addEventListener('click', (event) => {
    const item = historyItemOf(event.target);
    if (!item) return;
    if (event.target.closest('.history-item-delete')) parts.deleteConversation(item.dataset.id);
    else parts.openConversation(item.dataset.id);
  });
  el.historyList.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    const item = historyItemOf(event.target);
    if (!item || item !== event.target) return;
    event.preventDefault();
    parts.openConversation(item.dataset.id);
  });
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
