// Creating, opening and deleting conversations, without the DOM. Collaborators: state,
// conversationStore, isRequestActive(), requestPhaseActive(), confirm(question) → boolean,
// toast(text), now(), random(), and the views (closeSidebar, focusComposer). Each change is
// announced (`conversations`, `activeId`); the conversation view re-renders on it.
//
// Each operation is refused while a request depends on the conversations, and changes nothing
// then; a deletion happens only after the user said yes.
import { freshId } from '../persistence/ids.js';
import { latestConversation } from '../persistence/records.js';

export const deleteQuestion = (title) => `Eliminare la conversazione “${title}”?`;

export function createConversationActions({ state, conversationStore, isRequestActive, requestPhaseActive, confirm, toast, now, random, views }) {
  const find = (id) => state.conversations.find((conversation) => conversation.id === id) ?? null;
  const save = () => conversationStore.save(state.conversations);

  function newConversation() {
    if (isRequestActive()) {
      toast('Interrompi la richiesta prima di creare una nuova conversazione');
      return undefined;
    }
    const conversation = { id: freshId('chat', now, random), title: 'Nuova conversazione', preview: '', updatedAt: now(), messages: [] };
    state.update({ conversations: [conversation, ...state.conversations], activeId: conversation.id });
    save();
    views.closeSidebar();
    views.focusComposer();
    return conversation;
  }

  function openConversation(id) {
    if (requestPhaseActive()) {
      toast('Interrompi la richiesta prima di cambiare conversazione');
      return;
    }
    if (find(id) === null) return;
    state.update({ activeId: id });
    views.closeSidebar();
  }

  function deleteConversation(id) {
    if (requestPhaseActive()) {
      toast('Interrompi la richiesta prima di eliminare la conversazione');
      return;
    }
    const conversation = find(id);
    if (conversation === null) return;
    if (confirm(deleteQuestion(conversation.title)) !== true) return;
    const remaining = state.conversations.filter((c) => c !== conversation);
    const activeId = state.activeId === id ? (latestConversation(remaining)?.id ?? null) : state.activeId;
    state.update({ conversations: remaining, activeId });
    // After a refused save the store's notice stays the last word.
    Promise.resolve(save()).then((saved) => {
      if (saved !== false) toast('Conversazione eliminata');
    });
  }

  return { newConversation, openConversation, deleteConversation };
}
