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

// What an item shows of its source: an item drawn from the same fields is the same item.
const shownFields = (source) => JSON.stringify([source.id, source.name, source.path, source.status, source.files, source.active]);

// A list drawn from the sources in their order, one item each: an item whose source shows the
// same fields as when it was drawn is kept as it is, the others are drawn anew, and the items
// are put in the sources' order. The list ends equal to one drawn afresh, touching only what
// changed (a start-up of many sources redraws the list often).
function keyedRows(list, draw) {
  let drawn = new Map();
  return (sources) => {
    const next = new Map();
    const items = sources.map((source) => {
      const fields = shownFields(source);
      const known = drawn.get(source.id);
      const item = known && known.fields === fields && !next.has(source.id) ? known.item : draw(source);
      if (!next.has(source.id)) next.set(source.id, { fields, item });
      return item;
    });
    drawn = next;
    let at = list.firstElementChild;
    for (const item of items) {
      if (at === item) at = at.nextElementSibling;
      else list.insertBefore(item, at);
    }
    while (at !== null) {
      const rest = at.nextElementSibling;
      at.remove();
      at = rest;
    }
  };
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

  const sidebarRows = keyedRows(el.knowledgeList, sidebarItem);
  const modalRows = keyedRows(el.knowledgeModalList, modalItem);

  function renderKnowledgeLists() {
    sidebarRows(state.knowledge);
    el.knowledgeEmpty.hidden = state.knowledge.length > 0;
    modalRows(state.knowledge);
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
