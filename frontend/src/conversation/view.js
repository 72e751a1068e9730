// The conversation view: the history list, the open conversation's messages, the Inspector and
// the Document Viewer. `createConversationView` returns the view with its `bind()`.
//
// The view follows the records: it renders the history list and the open conversation whenever
// `conversations` or `activeId` is announced, and the Inspector's sources and commands whenever
// `knowledge` is. The message list keeps the rows whose records did not change and ends as a
// render from scratch would (message-list.js); the history list shows its first rows and more on
// request (history.js). The live answer of a turn is patched, by the send flow, in the text
// container `renderMessage` returns.
//
// Collaborators: `documentStore` (the Document Viewer's documents; may be null), `composer`
// (`adjustHeight()`, after a suggestion filled it), `renderMarkdown(text)` (an answer's sanitised
// HTML) and `answersReady()`: null when `renderMarkdown` can be called now, else a promise that
// resolves once it can (the renderer loads on first use). A conversation holding an answer is
// drawn once the renderer is ready; until then the list shows what it showed.
import { isRequestActive, requestPhaseActive } from '../state.js';
import { createTaskYield } from '../tasks.js';
import { element } from '../ui/element.js';
import { showAnswer } from '../ui/markdown.js';
import { createConversationActions } from './conversations.js';
import { createDocumentViewer } from './doc-viewer.js';
import { historyRows, moreConversationsText } from './history.js';
import { createInspector } from './inspector.js';
import { buildEmptyState, buildMessageRow } from './message-row.js';
import { createMessageList } from './message-list.js';

// The conversations a long history lists at first, and each time more are asked for.
export const HISTORY_PAGE = 200;

const historyItemOf = (target) => (target && typeof target.closest === 'function' ? target.closest('.history-item') : null);

export function createConversationView(ctx, { documentStore = null, composer, renderMarkdown, answersReady = () => null }) {
  const { el, state } = ctx;
  const doc = ctx.document;
  const win = ctx.window;
  const activeConversation = () => state.conversations.find((c) => c.id === state.activeId) ?? null;
  const hasDocument = (docId) => Boolean(docId && documentStore && documentStore.has(docId));
  // A chunk's text from the store, or null: for the excerpts an earlier page stored without it.
  const passageOf = (docId, chunkId) => (docId && documentStore ? documentStore.passage(docId, chunkId) : null);
  // The Document Viewer's buttons in the message list and the references they open.
  const refs = new WeakMap();
  const nextTask = createTaskYield(win);
  const rowView = {
    renderMarkdown,
    hasDocument,
    passageOf,
    later: (fn, ms) => win.setTimeout(fn, ms),
    refs,
  };
  const messageList = createMessageList({
    list: el.conversation,
    buildRow: (message, animate, view) => buildMessageRow(doc, message, animate, view),
    buildEmpty: () => buildEmptyState(doc),
    buildNote: (text) => element(doc, 'p', 'conversation-note', text),
    view: rowView,
    schedule: (fn) => nextTask().then(fn),
    clock: () => win.performance.now(),
    // Rows put in front keep the distance from the end, so what the user sees stays in place.
    keepPosition: (prepend) => {
      const scroll = el.chatScroll;
      const fromEnd = scroll.scrollHeight - scroll.scrollTop;
      prepend();
      scroll.scrollTop = scroll.scrollHeight - fromEnd;
    },
  });
  const inspector = createInspector(ctx, hasDocument);
  const viewer = createDocumentViewer(ctx, documentStore);
  const actions = createConversationActions({
    state,
    conversationStore: ctx.stores.conversations,
    isRequestActive: () => isRequestActive(state),
    requestPhaseActive: () => requestPhaseActive(state),
    confirm: (question) => ctx.confirm(question),
    toast: (text) => ctx.toast(text),
    now: ctx.now,
    random: ctx.random,
    views: {
      closeSidebar: () => ctx.drawers.closeSidebar(),
      focusComposer: () => el.composer.focus(),
    },
  });
  state.subscribe(['conversations', 'activeId'], () => {
    renderHistoryList();
    renderConversation();
  });
  state.subscribe(['knowledge'], () => {
    inspector.renderActiveSources();
    inspector.renderInspectorCommands();
  });

  function renderMessage(message, animate = false) {
    return messageList.append(message, animate === true);
  }

  // A conversation read from its header is drawn once its evidence is read (the store's
  // complete), so its excerpts and marks are always the stored ones.
  const conversations = ctx.stores.conversations;
  function renderConversation() {
    const conversation = activeConversation();
    if (conversation === null || conversations.isComplete(conversation)) {
      drawConversation(conversation);
      return;
    }
    conversations.complete(conversation).then(() => {
      if (activeConversation() === conversation) drawConversation(conversation);
    });
  }

  // Null when `conversation` can be drawn now, else the promise of the renderer its answers need.
  const rendererFor = (conversation) =>
    conversation !== null && conversation.messages.some((m) => m && m.role === 'assistant') ? answersReady() : null;

  function drawConversation(conversation) {
    const loading = rendererFor(conversation);
    if (loading) {
      loading.then(() => {
        if (activeConversation() === conversation) drawConversation(conversation);
      });
      return;
    }
    messageList.render(conversation);
    if (conversation && conversation.messages.length > 0) {
      win.requestAnimationFrame(() => {
        el.chatScroll.scrollTop = el.chatScroll.scrollHeight;
      });
    }
    inspector.refreshLastSource(conversation);
    inspector.showConversationContext(conversation);
  }

  // When the Document Store changes, the open conversation's citations, excerpt links and
  // last-source card follow what it holds: the list builds again the rows whose buttons the change
  // decides, and the view stays where the user scrolled it. Not while a request runs: its answer
  // streams into a row of this list, and the turn renders the whole conversation when it ends.
  function followDocuments() {
    if (requestPhaseActive(state)) return;
    const conversation = activeConversation();
    // One whose evidence is still being read is drawn once it is.
    if (conversation !== null && !conversations.isComplete(conversation)) return;
    const loading = rendererFor(conversation);
    if (loading) {
      loading.then(followDocuments);
      return;
    }
    messageList.render(conversation);
    inspector.refreshLastSource(conversation);
  }
  if (documentStore && typeof documentStore.subscribe === 'function') documentStore.subscribe(followDocuments);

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

  // A long history lists its newest HISTORY_PAGE matches; the button at its end lists as many
  // more each time. A new search starts again from the first rows.
  let historyLimit = HISTORY_PAGE;
  let historyQuery = '';

  function historyRow(row) {
    if (row.group !== undefined) return element(doc, 'div', 'history-group', row.group);
    if (row.hidden !== undefined) {
      const more = element(doc, 'button', 'history-more', moreConversationsText(row.hidden));
      more.type = 'button';
      return more;
    }
    return historyItem(row.conversation, row.time);
  }

  // The conversation whose item (or its delete button) has the focus, and the one listed after it.
  function focusedHistory() {
    const active = doc.activeElement;
    const item = el.historyList.contains(active) ? historyItemOf(active) : null;
    if (!item) return null;
    let next = item.nextElementSibling;
    while (next && !next.classList.contains('history-item')) next = next.nextElementSibling;
    return { id: item.dataset.id, deleteButton: active !== item, nextId: next?.dataset.id ?? null };
  }

  // The list drawn again keeps the focus with its conversation: on its item (or delete button),
  // else, when the conversation is gone, on the item that followed it, the list's first, or the
  // new conversation button when the list is empty.
  function refocusHistory({ id, deleteButton, nextId }) {
    const items = [...el.historyList.querySelectorAll('.history-item')];
    const same = items.find((item) => item.dataset.id === id);
    if (same) (deleteButton ? same.querySelector('.history-item-delete') : same).focus();
    else (items.find((item) => item.dataset.id === nextId) ?? items[0] ?? el.newChat).focus();
  }

  function renderHistoryList() {
    const focus = focusedHistory();
    const query = el.historySearch.value.trim().toLowerCase();
    if (query !== historyQuery) historyLimit = HISTORY_PAGE;
    historyQuery = query;
    const rows = historyRows(state.conversations, query, ctx.now(), historyLimit);
    const fragment = doc.createDocumentFragment();
    for (const row of rows) fragment.append(historyRow(row));
    el.historyList.replaceChildren(fragment);
    el.historyEmpty.hidden = rows.length > 0;
    if (focus) refocusHistory(focus);
  }

  // The focus stays on the button, or, once everything is listed, goes to the first item added.
  function showMoreHistory() {
    const before = historyLimit;
    historyLimit += HISTORY_PAGE;
    renderHistoryList();
    const next = el.historyList.querySelector('.history-more') ?? el.historyList.querySelectorAll('.history-item')[before];
    if (next) next.focus();
  }

  function fillComposer(prompt) {
    el.composer.value = prompt;
    el.composer.focus();
    composer.adjustHeight();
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

  // The opened item keeps the focus (the list drawn again gives it back); when the opening closed
  // the sidebar's drawer, the composer takes it.
  function openFromList(id) {
    const inDrawer = ctx.drawers.sidebarOpen();
    actions.openConversation(id);
    if (inDrawer && !ctx.drawers.sidebarOpen()) el.composer.focus();
  }

  function openLastSource() {
    if (state.lastSourceRef) viewer.openDocumentViewer(state.lastSourceRef);
  }

  // The history items: a click or Enter or Space on an item opens it; its delete button deletes
  // it without opening it.
  function bind() {
    el.newChat.addEventListener('click', () => actions.newConversation());
    el.historySearch.addEventListener('input', () => renderHistoryList());
    el.historyList.addEventListener('click', (event) => {
      if (event.target.closest('.history-more')) {
        showMoreHistory();
        return;
      }
      const item = historyItemOf(event.target);
      if (!item) return;
      if (event.target.closest('.history-item-delete')) actions.deleteConversation(item.dataset.id);
      else openFromList(item.dataset.id);
    });
    el.historyList.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' && event.key !== ' ') return;
      const item = historyItemOf(event.target);
      if (!item || item !== event.target) return;
      event.preventDefault();
      openFromList(item.dataset.id);
    });
    el.conversation.addEventListener('click', onConversationClick);
    el.sourceLink.addEventListener('click', openLastSource);
    el.closeDocBtn.addEventListener('click', () => viewer.closeDocumentViewer());
    // The renderer is loaded now that the page answers, so the first answer does not wait for it.
    answersReady();
  }

  return {
    newConversation: actions.newConversation,
    renderHistoryList,
    renderConversation,
    renderMessage,
    showAnswer: (container, text) => showAnswer(container, text, renderMarkdown),
    // Resolves once answers can be rendered (at once when they already can).
    whenAnswersRender: async () => {
      await answersReady();
    },
    showContextInfo: inspector.showContextInfo,
    renderActiveSources: inspector.renderActiveSources,
    refreshLastSource: () => inspector.refreshLastSource(activeConversation()),
    clearLastSource: inspector.clearLastSource,
    renderInspectorCommands: inspector.renderInspectorCommands,
    openDocumentViewer: viewer.openDocumentViewer,
    bind,
  };
}
