// Export and import of the conversation history (`HistoryExport`, version 2).
import { freshId } from './ids.js';
import { normalizeConversation } from './records.js';

export const EXPORT_APP = 'Chat locale — Velt';
export const EXPORT_VERSION = 2;
export const IMPORT_REFUSED = 'Importazione non riuscita: salvataggio locale non riuscito. Nessuna conversazione importata.';

export function safeTitle(title) {
  return (title || 'chat').replace(/[^A-Za-z0-9_-]+/g, '_').slice(0, 40);
}

export function conversationFileName(title, ms) {
  return `chat-${safeTitle(title)}-${ms}.json`;
}

export function historyFileName(ms) {
  return `cronologia-completa-${ms}.json`;
}

// `which` is { conversation } or { conversations }; exactly one of them.
export function exportText(which, ms) {
  const file = { exportedAt: new Date(ms).toISOString(), app: EXPORT_APP, version: EXPORT_VERSION };
  if ('conversation' in which) file.conversation = which.conversation;
  else file.conversations = which.conversations;
  return JSON.stringify(file, null, 2);
}

// The conversations a parsed import file offers; throws "Formato non riconosciuto" otherwise.
export function importedList(value) {
  if (Array.isArray(value.conversations)) return value.conversations;
  if (value.conversation) return [value.conversation];
  if (Array.isArray(value)) return value;
  throw new Error('Formato non riconosciuto');
}

// Merges the file's conversations into `existing` (changed in place): colliding ids get a fresh
// "chat" id, then the whole list is sorted newest first (a stable sort). Returns the count added.
export function mergeImport(existing, text, ctx) {
  const value = JSON.parse(text);
  const incoming = importedList(value)
    .map((item) => normalizeConversation(item, ctx))
    .filter((item) => item !== null);
  const taken = new Set(existing.map((c) => c.id));
  for (const conversation of incoming) {
    while (taken.has(conversation.id)) conversation.id = freshId('chat', ctx.now, ctx.random);
    taken.add(conversation.id);
    existing.push(conversation);
  }
  existing.sort((a, b) => b.updatedAt - a.updatedAt);
  return incoming.length;
}

// The export and import operations wired to the page. Collaborators: state (AppState),
// conversationStore, toast, log, now, random, download(name, text, type), requestRunning() (a chat
// request is in progress), and the views of the history list and the conversation
// (renderHistoryList, renderConversation).
export function createHistoryIO(deps) {
  const { state, conversationStore, toast, download, views } = deps;
  const requestRunning = deps.requestRunning || (() => false);
  const log = deps.log || console;
  const now = deps.now || Date.now;
  const random = deps.random || Math.random;

  // The file holds every passage and part to mark: the evidence of conversations read from their
  // headers is read first.
  async function exportConversation() {
    const open = state.conversations.find((c) => c.id === state.activeId);
    if (!open || open.messages.length === 0) {
      toast('Nessuna conversazione da esportare');
      return false;
    }
    await conversationStore.complete(open);
    const ms = now();
    download(conversationFileName(open.title, ms), exportText({ conversation: open }, ms), 'application/json');
    toast('Conversazione esportata');
    return true;
  }

  async function exportHistory() {
    if (state.conversations.length === 0) {
      toast('Cronologia vuota');
      return false;
    }
    const list = state.conversations;
    await conversationStore.completeAll(list);
    const ms = now();
    download(historyFileName(ms), exportText({ conversations: list }, ms), 'application/json');
    toast('Cronologia esportata');
    return true;
  }

  // Merges a file's text, whole or not at all: a file that cannot be read as a history merges
  // nothing, and neither does one whose merged history cannot be saved (the storage is full):
  // the working copy and the storage stay as they were, so later saves still fit, and the user
  // is told that nothing was imported. While a request runs the message list is left as it is,
  // so the answer being streamed stays on screen; the turn's end redraws it.
  async function importText(text) {
    const working = state.conversations.slice();
    let count;
    try {
      count = mergeImport(working, text, { now, random });
    } catch (error) {
      log.error('Errore import:', error);
      toast('File non valido');
      return null;
    }
    if (!(await conversationStore.save(working))) {
      toast(IMPORT_REFUSED);
      return null;
    }
    state.conversations = working;
    if (state.activeId === null && state.conversations.length > 0) state.activeId = state.conversations[0].id;
    views.renderHistoryList();
    if (!requestRunning()) views.renderConversation();
    toast(`${count} conversazione/i importata/e`);
    return count;
  }

  async function importFile(file) {
    let text;
    try {
      text = await file.text();
    } catch (error) {
      log.error('Errore lettura file:', error);
      toast('Errore lettura file');
      return null;
    }
    return importText(text);
  }

  return { exportConversation, exportHistory, importText, importFile };
}
