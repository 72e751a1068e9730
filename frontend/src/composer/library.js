// The favourites row under the composer and the tools library dialog. Both follow the state's
// `knowledge` (the registry's source entries) and `favoriteToolIds`; a star flips a favourite and
// saves the set. `insert(token)` puts a chosen token into the composer.
import { ARCHIVE_TOKEN } from '../context/registry.js';
import { element } from '../ui/element.js';
import { favoriteItems, libraryCategories, toggledFavorites } from './tools.js';

export function createToolsLibrary(ctx, { insert }) {
  const { el, state } = ctx;
  const doc = ctx.document;
  const library = el.cmdLibraryModal;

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

  // The favourites row, and the library while it is open.
  function refresh() {
    renderFavorites();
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
    insert(item.dataset.token);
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

  function bind() {
    const on = (target, type, handler) => target.addEventListener(type, handler);
    on(el.quickTools, 'click', (event) => {
      const button = event.target && typeof event.target.closest === 'function' ? event.target.closest('button.tool') : null;
      if (button) insert(button.dataset.token);
    });
    on(el.activeSpaceBtn, 'click', () => insert(ARCHIVE_TOKEN));
    on(el.openLibraryBtn, 'click', openLibrary);
    on(el.closeLibraryBtn, 'click', closeLibrary);
    on(library, 'click', onLibraryClick);
    on(library, 'keydown', onLibraryKeydown);
  }

  return { refresh, openLibrary, closeLibrary, bind };
}
