// The knowledge sources: the sidebar list, the knowledge dialog and its list. Both lists are
// drawn again whenever `knowledge` is announced; names and paths are set as text. `documentStore`
// is the page's Document Store the sources are indexed into.
import { sourceStatusLabel } from '../context/registry.js';
import { element } from '../ui/element.js';
import { createKnowledgeSources } from './sources.js';

// An item's button names its action in data-action; the lists' one click handler (bound below)
// runs it for the item's source.
function button(doc, text, title, label, action) {
  const node = element(doc, 'button', null, text);
  node.type = 'button';
  node.dataset.action = action;
  if (title) node.title = title;
  if (label) node.setAttribute('aria-label', label);
  return node;
}

export function createKnowledgeView(ctx, { documentStore }) {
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
  const sources = createKnowledgeSources(ctx, fields, documentStore);

  function sidebarItem(source) {
    const item = doc.createElement('div');
    item.className = source.active ? 'knowledge-item' : 'knowledge-item inactive';
    item.dataset.id = source.id;
    const label = sourceStatusLabel(source.status);
    const dot = doc.createElement('span');
    dot.className = `knowledge-status ${source.status}`;
    dot.setAttribute('aria-label', label);
    dot.title = label;
    const body = doc.createElement('div');
    body.className = 'knowledge-body';
    body.append(element(doc, 'span', 'knowledge-name', source.name), element(doc, 'span', 'knowledge-meta', `${label} · ${source.files} file`));
    const actions = doc.createElement('div');
    actions.className = 'knowledge-actions';
    const switchTitle = source.active ? 'Disattiva' : 'Attiva';
    actions.append(
      button(doc, '↻', 'Aggiorna', `Aggiorna ${source.name}`, 'refresh'),
      button(doc, source.active ? '\u2212' : '+', switchTitle, `${switchTitle} ${source.name}`, 'toggle'),
      button(doc, '×', 'Rimuovi', `Rimuovi ${source.name}`, 'remove'),
    );
    item.append(dot, body, actions);
    return item;
  }

  function modalItem(source) {
    const item = doc.createElement('div');
    item.className = 'knowledge-modal-item';
    item.dataset.id = source.id;
    const label = sourceStatusLabel(source.status);
    const dot = doc.createElement('span');
    dot.className = `status-dot ${source.status}`;
    dot.setAttribute('aria-label', label);
    const body = doc.createElement('div');
    body.className = 'knowledge-modal-body';
    body.append(element(doc, 'strong', null, source.name), element(doc, 'span', 'knowledge-modal-meta', `${source.path} · ${source.files} file · ${label}`));
    const actions = doc.createElement('div');
    actions.className = 'knowledge-modal-actions';
    const removeButton = button(doc, 'Rimuovi', null, null, 'remove');
    removeButton.className = 'danger';
    actions.append(button(doc, 'Aggiorna', null, null, 'refresh'), removeButton);
    item.append(dot, body, actions);
    return item;
  }

  function renderKnowledgeLists() {
    el.knowledgeList.replaceChildren(...state.knowledge.map(sidebarItem));
    el.knowledgeEmpty.hidden = state.knowledge.length > 0;
    el.knowledgeModalList.replaceChildren(...state.knowledge.map(modalItem));
  }

  state.subscribe(['knowledge'], () => renderKnowledgeLists());

  function openKnowledgeDialog() {
    renderKnowledgeLists();
    ctx.dialogs.openKnowledge();
  }

  // Closing the dialog (by "Annulla", a click on its dimmed area or Escape) gives the focus back
  // to the add button.
  function bind() {
    const { dialogs } = ctx;
    const on = (target, type, handler) => target.addEventListener(type, handler);
    on(el.addKnowledgeBtn, 'click', openKnowledgeDialog);
    on(el.chooseKnowledgeFolder, 'click', () => sources.chooseFolder());
    on(el.confirmKnowledge, 'click', () => sources.addSource());
    on(el.cancelKnowledge, 'click', () => dialogs.closeKnowledge());
    on(el.knowledgeModal, 'click', (event) => {
      if (event.target === el.knowledgeModal) dialogs.closeKnowledge();
    });
    on(el.knowledgeModal, 'close', () => el.addKnowledgeBtn.focus());
    const actions = {
      refresh: (id) => sources.refresh(id),
      toggle: (id) => sources.toggle(id),
      remove: (id) => sources.remove(id),
    };
    // A button's click stops at the button: it is the item's action and nothing else's.
    const onItemButton = (event) => {
      const target = event.target.closest('button[data-action]');
      const item = target?.closest('[data-id]');
      if (!item || !Object.hasOwn(actions, target.dataset.action)) return;
      event.stopPropagation();
      void actions[target.dataset.action](item.dataset.id);
    };
    on(el.knowledgeList, 'click', onItemButton);
    on(el.knowledgeModalList, 'click', onItemButton);
  }

  return {
    renderKnowledgeLists,
    refreshSource: (id, options) => sources.refresh(id, options),
    openKnowledgeDialog,
    chooseKnowledgeFolder: () => sources.chooseFolder(),
    addKnowledgeSource: () => sources.addSource(),
    toggleKnowledgeSource: (id) => sources.toggle(id),
    removeKnowledgeSource: (id) => sources.remove(id),
    bind,
  };
}
