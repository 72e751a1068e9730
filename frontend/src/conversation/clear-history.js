// Clearing the whole history (sidebar "Svuota", settings "Svuota"). Collaborators: state,
// conversationStore, isRequestActive(), confirm(question) → boolean, toast, and the views
// (renderHistoryList, renderConversation, clearLastSource).
export const CLEAR_QUESTION = 'Eliminare definitivamente tutte le conversazioni?';

export function createClearHistory({ state, conversationStore, isRequestActive, confirm, toast, views }) {
  // Returns whether the question was put to the user.
  return function clearHistory() {
    if (isRequestActive()) {
      toast('Interrompi la richiesta prima di svuotare la cronologia');
      return false;
    }
    if (state.conversations.length === 0) {
      toast('Cronologia già vuota');
      return false;
    }
    if (!confirm(CLEAR_QUESTION)) return true;
    state.conversations = [];
    state.activeId = null;
    const saved = conversationStore.save(state.conversations);
    views.renderHistoryList();
    views.renderConversation();
    views.clearLastSource();
    // After a failed save the store's notice stays the last word.
    Promise.resolve(saved).then((ok) => {
      if (ok !== false) toast('Cronologia svuotata');
    });
    return true;
  };
}
