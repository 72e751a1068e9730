// The knowledge sources: the sidebar list, the knowledge dialog and its list. Both lists follow
// every announcement of `knowledge`; names and paths are set as text. `documentStore`
// is the page's Document Store the sources are indexed into.
import { sourceStatusLabel } from '../context/registry.js';
import { element } from '../ui/element.js';
import { copier, windowedRows } from '../ui/keyed-rows.js';
import { createKnowledgeSources } from './sources.js';

// An item's button names its action in data-action; the lists' one click handler (bound below)
// runs it for the item's source.
function button(doc, action) {
  const node = doc.createElement('button');
  node.type = 'button';
  node.dataset.action = action;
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

  // Each list's bare item, made once and copied for every new source.
  function sidebarShape() {
    const item = doc.createElement('div');
    const body = element(doc, 'div', 'knowledge-body');
    body.append(element(doc, 'span', 'knowledge-name'), element(doc, 'span', 'knowledge-meta'));
    const actions = element(doc, 'div', 'knowledge-actions');
    actions.append(button(doc, 'refresh'), button(doc, 'toggle'), button(doc, 'remove'));
    item.append(doc.createElement('span'), body, actions);
    return item;
  }

  function fillSidebarItem(item, source) {
    item.className = source.active ? 'knowledge-item' : 'knowledge-item inactive';
    item.dataset.id = source.id;
    const label = sourceStatusLabel(source.status);
    const [dot, body, actions] = item.children;
    dot.className = `knowledge-status ${source.status}`;
    dot.setAttribute('aria-label', label);
    dot.title = label;
    body.children[0].textContent = source.name;
    body.children[1].textContent = `${label} · ${source.files} file`;
    const switchTitle = source.active ? 'Disattiva' : 'Attiva';
    const texts = [['↻', 'Aggiorna'], [source.active ? '\u2212' : '+', switchTitle], ['×', 'Rimuovi']];
    texts.forEach(([text, title], i) => {
      const node = actions.children[i];
      node.textContent = text;
      node.title = title;
      node.setAttribute('aria-label', `${title} ${source.name}`);
    });
  }

  function modalShape() {
    const item = element(doc, 'div', 'knowledge-modal-item');
    const body = element(doc, 'div', 'knowledge-modal-body');
    body.append(element(doc, 'strong', 'knowledge-modal-name'), element(doc, 'span', 'knowledge-modal-meta'));
    const actions = element(doc, 'div', 'knowledge-modal-actions');
    const refresh = button(doc, 'refresh');
    refresh.textContent = 'Aggiorna';
    const remove = button(doc, 'remove');
    remove.textContent = 'Rimuovi';
    remove.className = 'danger';
    actions.append(refresh, remove);
    item.append(doc.createElement('span'), body, actions);
    return item;
  }

  function fillModalItem(item, source) {
    item.dataset.id = source.id;
    const label = sourceStatusLabel(source.status);
    const [dot, body] = item.children;
    dot.className = `status-dot ${source.status}`;
    dot.setAttribute('aria-label', label);
    body.children[0].textContent = source.name;
    body.children[0].title = source.name;
    body.children[1].textContent = `${source.path} · ${source.files} file · ${label}`;
  }

  // What an item shows of its source.
  const shownFields = (source) => [source.name, source.path, source.status, source.files, source.active];
  const sidebarRows = windowedRows(el.knowledgeList, el.knowledgeList, { make: copier(sidebarShape), fill: fillSidebarItem, fields: shownFields });
  const modalRows = windowedRows(el.knowledgeModalList, el.knowledgeModal, { make: copier(modalShape), fill: fillModalItem, fields: shownFields });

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
    bind,
  };
}
