// The stores over the page's local storage: the knowledge sources and the preferences. Every
// operation returns a promise but does its storage work at once; values are rewritten whole on
// each save. The conversations live in the page's IndexedDB (conversation-store.js).
//
// Collaborators: storage (getItem/setItem), toast(text), log (console-like: error), now(),
// random(). A failed read gives an empty list; a failed write gives false and a notification.
import { isLegacySource, normalizeKnowledgeSource } from './records.js';
import { storedJson } from './stored-form.js';

export { createConversationStore } from './conversation-store.js';

export const STORAGE_KEYS = Object.freeze({
  // Read once, to take over the history an earlier page kept there (conversation-store.js).
  conversations: 'velt-chat-conversations-v1',
  knowledge: 'velt-chat-knowledge-v1',
  theme: 'velt-chat-theme',
  favorites: 'velt-chat-favorite-tools-v1',
  model: 'velt-chat-selected-model-v1',
});

export const DEFAULT_FAVORITES = Object.freeze(['@Archivio_Locale', '/confronta', '#tabella']);

function withDefaults(deps) {
  return {
    storage: deps.storage,
    toast: deps.toast || (() => {}),
    log: deps.log || console,
    now: deps.now || Date.now,
    random: deps.random || Math.random,
  };
}

// Reads a stored JSON array and normalises each element; null elements are dropped.
function readList(d, key, normalize, readError) {
  try {
    const raw = d.storage.getItem(key);
    if (raw === null || raw === undefined || raw === '') return [];
    const value = JSON.parse(raw);
    if (!Array.isArray(value)) return [];
    return value.map((item) => normalize(item, d)).filter((item) => item !== null);
  } catch (error) {
    d.log.error(readError, error);
    return [];
  }
}

// Writes the list in its stored form (see stored-form.js); a write the storage refuses (its quota
// is full) leaves the value stored before.
function writeList(d, key, list, consoleText, notice) {
  try {
    d.storage.setItem(key, storedJson(list));
    return true;
  } catch (error) {
    d.log.error(consoleText, error);
    if (notice) d.toast(notice);
    return false;
  }
}

// A whole-list store over one key: list() normalises every element, save() rewrites the list
function listStore(d, key, normalize, texts) {
  return {
    async list() {
      return readList(d, key, normalize, texts.readError);
    },
    async save(list) {
      return writeList(d, key, list, texts.saveError, texts.saveNotice);
    },
  };
}

export function createKnowledgeStore(deps) {
  const d = withDefaults(deps);
  const store = listStore(d, STORAGE_KEYS.knowledge, normalizeKnowledgeSource, {
    readError: 'Errore lettura Knowledge:',
    saveError: 'Errore salvataggio Knowledge:',
    saveNotice: 'Errore salvataggio conoscenza',
  });
  return {
    async list() {
      const sources = await store.list();
      const kept = sources.filter((source) => !isLegacySource(source));
      if (kept.length !== sources.length) {
        // Written directly, not through save. A failure here must not stop the boot: it is
        // logged and the cleaned list is returned all the same.
        try {
          d.storage.setItem(STORAGE_KEYS.knowledge, storedJson(kept));
        } catch (error) {
          d.log.error('Errore salvataggio Knowledge:', error);
        }
      }
      return kept;
    },
    save: store.save,
  };
}

export function createPreferencesStore(deps) {
  const d = withDefaults(deps);
  return {
    async getTheme() {
      const value = d.storage.getItem(STORAGE_KEYS.theme);
      return value === null || value === undefined || value === '' ? 'system' : value;
    },
    // A failed write of the theme or of the model is left to the caller.
    async setTheme(value) {
      d.storage.setItem(STORAGE_KEYS.theme, value);
    },
    async getModel() {
      const value = d.storage.getItem(STORAGE_KEYS.model);
      return value === null || value === undefined ? null : value;
    },
    async setModel(id) {
      d.storage.setItem(STORAGE_KEYS.model, id);
    },
    async getFavorites() {
      try {
        const raw = d.storage.getItem(STORAGE_KEYS.favorites);
        const value = raw === null || raw === undefined ? null : JSON.parse(raw);
        if (!Array.isArray(value)) return new Set(DEFAULT_FAVORITES);
        return new Set(value.filter((item) => typeof item === 'string'));
      } catch {
        return new Set(DEFAULT_FAVORITES);
      }
    },
    async setFavorites(set) {
      writeList(d, STORAGE_KEYS.favorites, [...set], 'Errore salvataggio preferiti:', null);
    },
  };
}
