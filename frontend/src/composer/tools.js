// The favourites row's and the tools library's entries, free of the DOM. Both read the Command
// Registry afresh, so the source entries follow the current knowledge folders.
import { listRegistryCategory, listRegistryItems } from '../context/registry.js';

export const LIBRARY_CATEGORIES = Object.freeze([
  Object.freeze({ category: 'sources', title: 'Fonti e Contesto', icon: '@', type: 'src' }),
  Object.freeze({ category: 'commands', title: 'Comandi Operativi', icon: '/', type: 'cmd' }),
  Object.freeze({ category: 'tags', title: 'Formattazione', icon: '#', type: 'tag' }),
]);

// The favourite entries in registry order. A favourite without an entry (the token of a removed
// folder) is left out here but stays in the set.
export function favoriteItems(state) {
  const favorites = state.favoriteToolIds;
  return listRegistryItems(state).filter((item) => favorites.has(item.id));
}

// The favourites with `id` flipped, as a new set in insertion order.
export function toggledFavorites(favorites, id) {
  const next = new Set(favorites);
  if (next.has(id)) next.delete(id);
  else next.add(id);
  return next;
}

// The library's categories in their order, each with its entries; a category without entries is
// left out.
export function libraryCategories(state) {
  return LIBRARY_CATEGORIES.map((category) => ({ ...category, items: listRegistryCategory(state, category.category) })).filter(
    (category) => category.items.length > 0,
  );
}
