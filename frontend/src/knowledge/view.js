// The knowledge sources: the sidebar's "add" button and the knowledge dialog. Closing the dialog
// (by "Annulla", a click on its dimmed area or Escape) gives the focus back to the add button.
export function bindKnowledge(ctx, parts) {
  const { el, dialogs } = ctx;
  const on = (element, type, handler) => element.addEventListener(type, handler);
  on(el.addKnowledgeBtn, 'click', () => parts.openKnowledgeDialog());
  on(el.chooseKnowledgeFolder, 'click', () => parts.chooseKnowledgeFolder());
  on(el.confirmKnowledge, 'click', () => parts.addKnowledgeSource());
  on(el.cancelKnowledge, 'click', () => dialogs.closeKnowledge());
  on(el.knowledgeModal, 'click', (event) => {
    if (event.target === el.knowledgeModal) dialogs.closeKnowledge();
  });
  on(el.knowledgeModal, 'close', () => el.addKnowledgeBtn.focus());
}
