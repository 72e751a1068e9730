// The model picker in the header and the Model Manager panel. The picker's label and list follow
// the state's model and runtime picture; `bind()` attaches the picker's handlers (a click
// anywhere outside the picker closes its menu; the arrow keys and Escape work the menu) and has
// the Model Manager build its panel.
// `runtime` is the page's runtime client (its adapter and probe).
import { isRequestActive } from '../state.js';
import { element } from '../ui/element.js';
import { chooseStartEntry, shownEntries } from './catalogue.js';
import { activateManagedRuntime as activateManagedRuntimeOf } from './activation.js';
import { createModelManager } from './manager.js';
import { menuKeyTarget } from './menu-keys.js';

const UNAVAILABLE = 'Il runtime locale non ha un modello disponibile';

function optionButton(doc, entry, selected) {
  const button = element(doc, 'button', selected ? 'model-option selected' : 'model-option');
  button.type = 'button';
  button.dataset.id = String(entry.id);
  if (entry.available === false) button.disabled = true;
  const line = element(doc, 'span', 'model-option-name');
  line.append(element(doc, 'span', 'model-option-mark', selected ? '●' : '○'), element(doc, 'strong', 'model-option-title', entry.name));
  if (entry.badge) line.append(element(doc, 'span', 'recommended', entry.badge));
  button.append(line, element(doc, 'span', 'model-option-meta', entry.meta));
  return button;
}

// The panel's elements, built once; `apply(look)` writes a look of manager.js into them.
function createPanel(doc) {
  const section = element(doc, 'section', 'model-install-panel');
  section.hidden = true;
  const title = element(doc, 'div', 'model-install-title', 'Qwen3 4B Instruct 2507');
  const meta = element(doc, 'div', 'model-install-meta', 'GGUF Q4_K_M · circa 2,5 GB');
  const status = element(doc, 'div', 'model-install-status');
  status.setAttribute('role', 'status');
  status.setAttribute('aria-live', 'polite');
  const progress = element(doc, 'progress', 'model-install-progress');
  progress.max = 100;
  const main = element(doc, 'button', 'model-install-button');
  main.type = 'button';
  const cancel = element(doc, 'button', 'model-cancel-button', 'Annulla');
  cancel.type = 'button';
  const actions = element(doc, 'div', 'model-install-actions');
  actions.append(main, cancel);
  section.append(title, meta, status, progress, actions);

  function apply(look) {
    section.hidden = !look.visible;
    // Written only when it changes, so the live region announces each text once.
    if (status.textContent !== look.status) status.textContent = look.status;
    progress.hidden = !look.progress.shown;
    // A progress element without a value attribute is indeterminate.
    if (look.progress.value === null) progress.removeAttribute('value');
    else progress.value = look.progress.value;
    main.hidden = !look.main.shown;
    main.textContent = look.main.text;
    main.disabled = look.main.disabled;
    cancel.hidden = !look.cancel.shown;
    cancel.disabled = look.cancel.disabled;
  }
  return { section, main, cancel, apply };
}

export function createModelsView(ctx, { runtime }) {
  const { state } = ctx;
  const doc = () => ctx.document;
  // The entry behind each option button on screen.
  let shown = new WeakMap();
  state.subscribe(['activeModel', 'runtime'], () => {
    renderModelLabel();
    renderModelList();
  });

  function setMenuOpen(open) {
    ctx.el.modelMenu.classList.toggle('open', open);
    ctx.el.modelTrigger.setAttribute('aria-expanded', open ? 'true' : 'false');
  }

  async function chooseStartModel() {
    const stored = await ctx.stores.preferences.getModel();
    const { entry, store } = chooseStartEntry(stored, state.currentOS);
    if (store) await ctx.stores.preferences.setModel(entry.id);
    state.activeModel = entry;
    return entry;
  }

  function renderModelLabel() {
    const entry = state.activeModel;
    ctx.el.selectedModel.textContent = entry ? String(entry.name ?? '') : '';
    ctx.el.selectedMeta.textContent = entry ? String(entry.meta ?? '') : '';
  }

  function renderModelList() {
    const menu = ctx.el.modelMenu;
    for (const old of menu.querySelectorAll('.model-option')) old.remove();
    shown = new WeakMap();
    const separator = menu.querySelector('.model-menu-separator');
    const activeId = state.activeModel ? state.activeModel.id : undefined;
    for (const entry of shownEntries(state.runtime.mode, state.activeModel, state.currentOS)) {
      const button = optionButton(doc(), entry, entry.id === activeId);
      shown.set(button, entry);
      menu.insertBefore(button, separator);
    }
  }

  // The menu's one click handler: a click on an option chooses it.
  function onMenuClick(event) {
    const button = event.target && typeof event.target.closest === 'function' ? event.target.closest('.model-option') : null;
    if (!button || !shown.has(button)) return;
    event.stopPropagation();
    chooseModel(shown.get(button));
  }

  function chooseModel(entry) {
    if (entry.available === false) {
      ctx.toast(UNAVAILABLE);
      return;
    }
    state.update({ activeModel: entry });
    Promise.resolve(ctx.stores.preferences.setModel(entry.id)).catch((error) => ctx.log.error('Errore salvataggio modello:', error));
    setMenuOpen(false);
    ctx.toast(`Modello selezionato: ${entry.name}`);
  }

  function toggleModelMenu(event) {
    if (event) event.stopPropagation();
    setMenuOpen(!ctx.el.modelMenu.classList.contains('open'));
  }

  function closeModelMenuOutside(event) {
    const picker = ctx.el.modelTrigger.closest('.model-picker') ?? ctx.el.modelMenu.parentElement;
    if (event && event.target && picker && picker.contains(event.target)) return;
    setMenuOpen(false);
  }

  // The keys of the picker (its trigger and its menu): the arrows move the focus into the menu
  // (opening it) and through its enabled entries, Home and End to the first and the last;
  // Escape closes the open menu, gives the focus back to the trigger and goes no further.
  function onPickerKey(event) {
    const { modelMenu, modelTrigger } = ctx.el;
    const open = modelMenu.classList.contains('open');
    if (event.key === 'Escape' && !open) return;
    const entries = [...modelMenu.querySelectorAll('button')].filter((b) => !b.disabled && !b.closest('[hidden]'));
    const index = open ? entries.indexOf(event.target) : -1;
    const target = menuKeyTarget(event.key, index, entries.length);
    if (!target) return;
    event.preventDefault();
    if (target.close) {
      event.stopPropagation();
      setMenuOpen(false);
      modelTrigger.focus();
      return;
    }
    if (!open) setMenuOpen(true);
    entries[target.focus].focus();
  }

  function setupModelManager() {
    const { modelMenu, addModel, manageModels } = ctx.el;
    if (!modelMenu || !addModel || !manageModels) throw new Error('Elementi Model Manager non trovati');
    const panel = createPanel(doc());
    modelMenu.insertBefore(panel.section, addModel);
    const manager = createModelManager({
      bridge: ctx.bridge,
      activateManagedRuntime,
      isRequestActive: () => isRequestActive(state),
      render: panel.apply,
      openMenu: () => setMenuOpen(true),
    });
    panel.apply(manager.look());
    const run = (what) => Promise.resolve(what()).catch((error) => ctx.log.error('Errore Model Manager:', error));
    const openPanel = (event) => {
      event.stopPropagation();
      run(manager.open);
    };
    addModel.addEventListener('click', openPanel);
    manageModels.addEventListener('click', openPanel);
    panel.main.addEventListener('click', () => run(manager.pressMain));
    panel.cancel.addEventListener('click', () => run(manager.cancel));
    return manager;
  }

  function activateManagedRuntime() {
    return activateManagedRuntimeOf({
      state,
      bridge: ctx.bridge,
      adapter: runtime.adapter,
      probeRuntime: (options) => runtime.probeRuntime(options),
      isRequestActive: () => isRequestActive(state),
      log: ctx.log,
    });
  }

  function bind() {
    const { el } = ctx;
    el.modelTrigger.addEventListener('click', toggleModelMenu);
    el.modelMenu.addEventListener('click', onMenuClick);
    el.modelTrigger.addEventListener('keydown', onPickerKey);
    el.modelMenu.addEventListener('keydown', onPickerKey);
    ctx.document.addEventListener('click', closeModelMenuOutside);
    setupModelManager();
  }

  return {
    chooseStartModel,
    renderModelLabel,
    renderModelList,
    setupModelManager,
    bind,
  };
}
