// The composer, its autocomplete, the favourites row and the tools library. `createComposerView`
// fills their slots; `bindComposer` attaches their handlers, which reach them only through the
// slots. None of them sends anything but Enter, which calls the chat's `sendMessage`.
//
// The autocomplete keeps its candidates, its trigger ({ text, start, caret }) and its highlight
// in the state's `currentAcItems`, `currentAcMatch` and `activeAcIndex` (-1 while closed). The
// favourites row, the Inspector's command list and the open library follow the state's
// `knowledge` (the registry's source entries) and `favoriteToolIds`.
import { ARCHIVE_TOKEN } from '../context/registry.js';
import { element } from '../conversation/dom.js';
import {
  acceptCandidate,
  appendSpaced,
  completionCandidates,
  composerKeyAction,
  findTrigger,
  movedHighlight,
} from './autocomplete.js';
import { favoriteItems, libraryCategories, toggledFavorites } from './tools.js';

const COMPOSER_MAX_HEIGHT = 160;
const OPTION_ID = 'ac-option-';

export function createComposerView(ctx) {
  const { el, state } = ctx;
  const doc = ctx.document;
  const composer = el.composer;
  const popup = el.autocompletePopup;
  const library = el.cmdLibraryModal;

  state.subscribe(['knowledge', 'favoriteToolIds'], () => refreshRegistryViews());

  function adjustComposerHeight() {
    composer.style.height = 'auto';
    const height = composer.scrollHeight;
    // Without a layout (a hidden composer) the text area keeps its natural height.
    if (height > 0) composer.style.height = `${Math.min(height, COMPOSER_MAX_HEIGHT)}px`;
  }

  const listShown = () => state.activeAcIndex >= 0 && state.currentAcItems.length > 0;

  function closeAutocomplete() {
    popup.classList.remove('show');
    popup.replaceChildren();
    composer.setAttribute('aria-expanded', 'false');
    composer.removeAttribute('aria-activedescendant');
    state.update({ currentAcItems: [], currentAcMatch: null, activeAcIndex: -1 });
  }

  function markHighlight() {
    const index = state.activeAcIndex;
    for (const [i, option] of [...popup.children].entries()) {
      option.classList.toggle('selected', i === index);
      option.setAttribute('aria-selected', String(i === index));
    }
    const active = popup.children[index];
    if (!active) return;
    composer.setAttribute('aria-activedescendant', active.id);
    if (typeof active.scrollIntoView === 'function') active.scrollIntoView({ block: 'nearest' });
  }

  function showAutocomplete(items, match) {
    popup.replaceChildren();
    state.update({ currentAcItems: items, currentAcMatch: match, activeAcIndex: 0 });
    for (const [index, item] of items.entries()) {
      const option = element(doc, 'div', 'ac-item');
      option.id = `${OPTION_ID}${index}`;
      option.dataset.index = String(index);
      option.setAttribute('role', 'option');
      option.append(element(doc, 'span', `ac-id ${item.type}`, item.id), element(doc, 'span', 'ac-desc', item.desc));
      popup.append(option);
    }
    popup.classList.add('show');
    composer.setAttribute('aria-expanded', 'true');
    markHighlight();
  }

  function updateAutocomplete() {
    const caret = composer.selectionStart ?? composer.value.length;
    const trigger = findTrigger(composer.value.slice(0, caret));
    const items = trigger ? completionCandidates(state, trigger) : [];
    if (items.length === 0) {
      closeAutocomplete();
      return;
    }
    showAutocomplete(items, { text: trigger.prefix + trigger.word, start: trigger.start, caret });
  }

  function highlightAutocomplete(index) {
    if (!listShown() || !(index >= 0 && index < state.currentAcItems.length)) return;
    state.update({ activeAcIndex: index });
    markHighlight();
  }

  function acceptAutocomplete(index = state.activeAcIndex) {
    const item = state.currentAcItems[index];
    const match = state.currentAcMatch;
    if (!item || !match) return;
    const next = acceptCandidate(composer.value, match, item.id);
    composer.value = next.text;
    composer.setSelectionRange(next.caret, next.caret);
    closeAutocomplete();
    composer.focus();
    adjustComposerHeight();
  }

  function onComposerInput() {
    adjustComposerHeight();
    updateAutocomplete();
  }

  function onComposerKeydown(event) {
    const action = composerKeyAction(event, listShown());
    if (action === null) return;
    event.preventDefault();
    const count = state.currentAcItems.length;
    if (action === 'down') highlightAutocomplete(movedHighlight(state.activeAcIndex, count, 1));
    else if (action === 'up') highlightAutocomplete(movedHighlight(state.activeAcIndex, count, -1));
    else if (action === 'accept') acceptAutocomplete();
    else if (action === 'close') closeAutocomplete();
    else if (action === 'send') ctx.parts.sendMessage();
  }

  // Appends `text` (after a blank where needed), with the focus and the caret at the end.
  function appendToComposer(text) {
    composer.value = appendSpaced(composer.value, text);
    composer.focus();
    composer.setSelectionRange(composer.value.length, composer.value.length);
    adjustComposerHeight();
  }

  function insertTrigger(prefix) {
    appendToComposer(prefix);
    updateAutocomplete();
  }

  function insertToken(token) {
    appendToComposer(`${token} `);
    closeAutocomplete();
  }

  function closeAutocompleteOutside(event) {
    if (!listShown() && !popup.classList.contains('show')) return;
    const target = event.target;
    if (target && typeof target.closest === 'function' && target.closest('.composer-area')) return;
    closeAutocomplete();
  }

  function renderFavorites() {
    el.quickTools.replaceChildren();
    for (const item of favoriteItems(state)) {
      const button = element(doc, 'button', 'tool', `＋ ${item.id}`);
      button.type = 'button';
      button.title = item.desc;
      button.dataset.token = item.id;
      el.quickTools.append(button);
    }
  }

  function libraryItem(item, type) {
    const favorite = state.favoriteToolIds.has(item.id);
    const entry = element(doc, 'div', 'lib-item');
    entry.tabIndex = 0;
    entry.dataset.token = item.id;
    entry.setAttribute('role', 'button');
    entry.setAttribute('aria-label', `Inserisci ${item.id}`);
    const text = element(doc, 'div', 'lib-item-text');
    text.append(element(doc, 'div', `lib-item-id ${type}`, item.id), element(doc, 'div', 'lib-item-desc', item.desc));
    const star = element(doc, 'button', favorite ? 'fav-btn is-fav' : 'fav-btn', '★');
    star.type = 'button';
    star.dataset.token = item.id;
    star.setAttribute('aria-pressed', String(favorite));
    star.setAttribute('aria-label', favorite ? `Rimuovi ${item.id} dai preferiti` : `Aggiungi ${item.id} ai preferiti`);
    entry.append(text, star);
    return entry;
  }

  function buildLibrary() {
    el.libraryContent.replaceChildren();
    for (const category of libraryCategories(state)) {
      const section = element(doc, 'section', 'lib-category');
      const title = element(doc, 'div', 'lib-category-title');
      title.append(element(doc, 'span', `mention ${category.type}`, category.icon), doc.createTextNode(` ${category.title}`));
      section.append(title, ...category.items.map((item) => libraryItem(item, category.type)));
      el.libraryContent.append(section);
    }
  }

  const libraryOpen = () => library.open === true || library.hasAttribute('open');

  function openLibrary() {
    if (libraryOpen()) return;
    buildLibrary();
    if (typeof library.showModal === 'function') library.showModal();
    else library.setAttribute('open', '');
  }

  function closeLibrary() {
    if (typeof library.close === 'function') library.close();
    else library.removeAttribute('open');
  }

  function refreshRegistryViews() {
    renderFavorites();
    ctx.parts.renderInspectorCommands();
    if (libraryOpen()) buildLibrary();
  }

  // The star flips the favourite and saves the set; the rebuilt library keeps the focus on it.
  function toggleFavorite(star) {
    const token = star.dataset.token;
    const focused = doc.activeElement === star;
    const next = toggledFavorites(state.favoriteToolIds, token);
    state.favoriteToolIds = next;
    ctx.stores.preferences.setFavorites(next);
    state.announce('favoriteToolIds');
    if (!focused) return;
    const again = [...el.libraryContent.querySelectorAll('.fav-btn')].find((button) => button.dataset.token === token);
    if (again) again.focus();
  }

  // The dialog closes before the token goes in, so the composer can take the focus.
  function insertFromLibrary(item) {
    closeLibrary();
    insertToken(item.dataset.token);
  }

  function onLibraryClick(event) {
    const target = event.target;
    if (!target || typeof target.closest !== 'function') return;
    const star = target.closest('.fav-btn');
    if (star) {
      toggleFavorite(star);
      return;
    }
    const item = target.closest('.lib-item');
    if (item) {
      insertFromLibrary(item);
      return;
    }
    // Only a click on the dialog element itself can lie outside its box: one on the backdrop.
    if (target !== library) return;
    const box = library.getBoundingClientRect();
    const outside = event.clientX < box.left || event.clientX > box.right || event.clientY < box.top || event.clientY > box.bottom;
    if (outside) closeLibrary();
  }

  function onLibraryKeydown(event) {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    const item = event.target;
    if (!item || !item.classList || !item.classList.contains('lib-item')) return;
    event.preventDefault();
    insertFromLibrary(item);
  }

  return {
    closeAutocomplete,
    closeAutocompleteOutside,
    refreshRegistryViews,
    onComposerInput,
    onComposerKeydown,
    adjustComposerHeight,
    acceptAutocomplete,
    highlightAutocomplete,
    insertCommandTrigger: () => insertTrigger('/'),
    insertSourceTrigger: () => insertTrigger('@'),
    insertToken,
    openLibrary,
    closeLibrary,
    onLibraryClick,
    onLibraryKeydown,
  };
}

const optionOf = (target) => (target && typeof target.closest === 'function' ? target.closest('.ac-item') : null);

// The send button sits in the composer box: it stops a running request, else sends. Pressing the
// mouse in the suggestion list leaves the focus in the composer. A click anywhere outside the
// composer area closes the autocomplete.
export function bindComposer(ctx, parts) {
  const { el } = ctx;
  const on = (element, type, handler) => element.addEventListener(type, handler);
  on(el.send, 'click', () => (parts.isRequestActive() ? parts.stopRequest() : parts.sendMessage()));
  on(el.composer, 'input', (event) => parts.onComposerInput(event));
  on(el.composer, 'keydown', (event) => parts.onComposerKeydown(event));
  on(el.autocompletePopup, 'mousedown', (event) => event.preventDefault());
  on(el.autocompletePopup, 'click', (event) => {
    const option = optionOf(event.target);
    if (option) parts.acceptAutocomplete(Number(option.dataset.index));
  });
  on(el.autocompletePopup, 'mouseover', (event) => {
    const option = optionOf(event.target);
    if (option) parts.highlightAutocomplete(Number(option.dataset.index));
  });
  on(el.cmd, 'click', () => parts.insertCommandTrigger());
  on(el.attach, 'click', () => parts.insertSourceTrigger());
  on(el.quickTools, 'click', (event) => {
    const button = event.target && typeof event.target.closest === 'function' ? event.target.closest('button.tool') : null;
    if (button) parts.insertToken(button.dataset.token);
  });
  on(el.activeSpaceBtn, 'click', () => parts.insertToken(ARCHIVE_TOKEN));
  on(el.openLibraryBtn, 'click', () => parts.openLibrary());
  on(el.closeLibraryBtn, 'click', () => parts.closeLibrary());
  on(el.cmdLibraryModal, 'click', (event) => parts.onLibraryClick(event));
  on(el.cmdLibraryModal, 'keydown', (event) => parts.onLibraryKeydown(event));
  on(ctx.document, 'click', (event) => parts.closeAutocompleteOutside(event));
}
