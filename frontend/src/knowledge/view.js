// The knowledge sources: the sidebar list, the knowledge dialog and its list. Both lists are
// drawn again whenever `knowledge` is announced; names and paths are set as text.
import { createKnowledgeSources, statusLabel } from './sources.js';

function button(doc, text, title, label, action) {
  const element = doc.createElement('button');
  element.type = 'button';
  element.textContent = text;
  if (title) element.title = title;
  if (label) element.setAttribute('aria-label', label);
  element.addEventListener('click', (event) => {
    event.stopPropagation();
    void action();
  });
  return element;
}

function textElement(doc, tag, className, text) {
  const element = doc.createElement(tag);
  if (className) element.className = className;
  element.textContent = text;
  return element;
}

export function createKnowledgeView(ctx) {
  const { el, state } = ctx;
  const doc = ctx.document;
  const fields = {
    name: () => el.folderName.value,
    path: () => el.folderPath.value,
    scope: () => el.folderScope.value,
    setName: (value) => { el.folderName.value = value; },
    setPath: (value) => { el.folderPath.value = value; },
    clear: () => { el.folderName.value = ''; el.folderPath.value = ''; },
  };
  const sources = createKnowledgeSources(ctx, fields);

  function sidebarItem(source) {
    const item = doc.createElement('div');
    item.className = source.active ? 'knowledge-item' : 'knowledge-item inactive';
    item.dataset.id = source.id;
    const label = statusLabel(source.status);
    const dot = doc.createElement('span');
    dot.className = `knowledge-status ${source.status}`;
    dot.setAttribute('aria-label', label);
    dot.title = label;
    const body = doc.createElement('div');
    body.className = 'knowledge-body';
    body.append(textElement(doc, 'span', 'knowledge-name', source.name), textElement(doc, 'span', 'knowledge-meta', `${label} · ${source.files} file`));
    const actions = doc.createElement('div');
    actions.className = 'knowledge-actions';
    const switchTitle = source.active ? 'Disattiva' : 'Attiva';
    actions.append(
      button(doc, '↻', 'Aggiorna', `Aggiorna ${source.name}`, () => sources.refresh(source.id)),
      button(doc, source.active ? '\u2212' : '+', switchTitle, `${switchTitle} ${source.name}`, () => sources.toggle(source.id)),
      button(doc, '×', 'Rimuovi', `Rimuovi ${source.name}`, () => sources.remove(source.id)),
    );
    item.append(dot, body, actions);
    return item;
  }

  function modalItem(source) {
    const item = doc.createElement('div');
    item.className = 'knowledge-modal-item';
    const label = statusLabel(source.status);
    const dot = doc.createElement('span');
    dot.className = `status-dot ${source.status}`;
    dot.setAttribute('aria-label', label);
    const body = doc.createElement('div');
    body.className = 'knowledge-modal-body';
    body.append(textElement(doc, 'strong', null, source.name), textElement(doc, 'span', 'knowledge-modal-meta', `${source.path} · ${source.files} file · ${label}`));
    const actions = doc.createElement('div');
    actions.className = 'knowledge-modal-actions';
    const removeButton = button(doc, 'Rimuovi', null, null, () => sources.remove(source.id));
    removeButton.className = 'danger';
    actions.append(button(doc, 'Aggiorna', null, null, () => sources.refresh(source.id)), removeButton);
    item.append(dot, body, actions);
    return item;
  }

  function renderKnowledgeLists() {
    el.knowledgeList.replaceChildren(...state.knowledge.map(sidebarItem));
    el.knowledgeEmpty.hidden = state.knowledge.length > 0;
    el.knowledgeModalList.replaceChildren(...state.knowledge.map(modalItem));
    ctx.parts.renderActiveSources();
    ctx.parts.refreshRegistryViews();
  }

  state.subscribe(['knowledge'], () => renderKnowledgeLists());

  function openKnowledgeDialog() {
    renderKnowledgeLists();
    ctx.dialogs.openKnowledge();
  }

  return {
    renderKnowledgeLists,
    refreshSource: (id, options) => sources.refresh(id, options),
    openKnowledgeDialog,
    chooseKnowledgeFolder: () => sources.chooseFolder(),
    addKnowledgeSource: () => sources.addSource(),
  };
}

// Closing the dialog (by "Annulla", a click on its dimmed area or Escape) gives the focus back to
// the add button.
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
