// The Command Registry: the vocabulary of tokens a user may write into a message. The commands
// and tags never change; the source entries are rebuilt from the state's knowledge list and the
// runtime mode on every read, so they always follow the current folders.
//
// Reads from the state: `knowledge` (id, name, files, status, active, sourceToken) and
// `runtime.mode`. Writes nothing.

const COMMANDS = Object.freeze([
  ['/strict', "Vincola l'interpretazione alle fonti disponibili", false],
  ['/source', 'Richiede la provenienza delle informazioni usate', false],
  ['/confronta', 'Confronto analitico tra documenti', true],
  ['/verifica', "Verifica se un'affermazione è supportata dalle fonti", false],
]);

const TAGS = Object.freeze([
  ['#tabella', "Richiede l'output in formato tabellare", true],
  ['#json', 'Richiede un output JSON strutturato', false],
]);

export const ARCHIVE_TOKEN = '@Archivio_Locale';

const STATUS_LABELS = Object.freeze({ ready: 'Pronto', indexing: 'In corso', error: 'Errore', empty: 'Vuoto' });

function fixedItem([id, desc, defaultFavorite], type, category) {
  return { id, type, category, desc, defaultFavorite };
}

// Fresh copies on every call, so a reader that changes an entry changes nothing here.
export function listCommandItems() {
  return COMMANDS.map((row) => fixedItem(row, 'cmd', 'commands'));
}

export function listTagItems() {
  return TAGS.map((row) => fixedItem(row, 'tag', 'tags'));
}

// A knowledge source's status as the page names it; an unknown status is shown as it is.
export function sourceStatusLabel(status) {
  return Object.hasOwn(STATUS_LABELS, status) ? STATUS_LABELS[status] : String(status);
}

function isSearchable(source) {
  return source.active === true && source.status === 'ready';
}

function knowledgeList(state) {
  return Array.isArray(state.knowledge) ? state.knowledge : [];
}

function archiveItem(state) {
  const available = (state.runtime && state.runtime.mode === 'mock') || knowledgeList(state).some(isSearchable);
  return {
    id: ARCHIVE_TOKEN,
    type: 'src',
    category: 'sources',
    desc: available
      ? "Ricerca nell'insieme delle fonti Knowledge pronte"
      : "Archivio disponibile dopo l'indicizzazione di almeno una fonte",
    defaultFavorite: true,
    available,
    special: true,
  };
}

function sourceItem(source) {
  const desc =
    source.active === true
      ? `${source.name} · ${source.files} file · ${sourceStatusLabel(source.status)}`
      : `${source.name} · disattivata`;
  return {
    id: source.sourceToken,
    type: 'src',
    category: 'sources',
    desc,
    defaultFavorite: false,
    available: isSearchable(source),
    knowledgeId: source.id,
    special: false,
  };
}

export function listSourceItems(state) {
  return [archiveItem(state), ...knowledgeList(state).map(sourceItem)];
}

// Commands, then sources, then tags.
export function listRegistryItems(state) {
  return [...listCommandItems(), ...listSourceItems(state), ...listTagItems()];
}

// The first entry whose id is exactly the token (case-sensitive), or null.
export function findRegistryItem(state, token) {
  return listRegistryItems(state).find((item) => item.id === token) ?? null;
}

export function listRegistryCategory(state, category) {
  if (category === 'commands') return listCommandItems();
  if (category === 'sources') return listSourceItems(state);
  if (category === 'tags') return listTagItems();
  return [];
}

// The entries the autocomplete offers after a prefix character.
export function listRegistryPrefix(state, prefix) {
  if (prefix === '/') return listCommandItems();
  if (prefix === '@') return listSourceItems(state);
  if (prefix === '#') return listTagItems();
  return [];
}
