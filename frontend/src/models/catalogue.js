// The page's own model catalogue: the entry shown before the first runtime probe and the entries
// offered in mock mode. The model picker and the Model Manager read it.
export const PAGE_CATALOGUE = Object.freeze([
  Object.freeze({
    id: 'qwen3-4b-instruct-2507',
    name: 'Qwen3 4B Instruct 2507',
    meta: 'GGUF Q4_K_M · ~2.5 GB · M1 8 GB+',
    osHint: 'all',
    badge: 'CONSIGLIATO M1',
  }),
  Object.freeze({
    id: 'qwen2.5-7b-instruct',
    name: 'Qwen2.5 7B Instruct',
    meta: 'GGUF Q4_K_M · ~4.7 GB · M1 16 GB+',
    osHint: 'all',
    badge: 'PIÙ QUALITÀ',
  }),
]);

export const MANAGED_MODEL_ID = 'qwen3-4b-instruct-2507';

export function catalogueEntry(id) {
  return PAGE_CATALOGUE.find((entry) => entry.id === id) || null;
}

// The entry chosen at start: the stored id when it names a catalogue entry; otherwise the first
// entry meant for this operating system, else the managed model, else the first entry for every
// system, else the first entry. `stored` says whether the choice must be written back.
export function chooseStartEntry(storedId, currentOS, catalogue = PAGE_CATALOGUE) {
  const kept = catalogue.find((entry) => entry.id === storedId);
  if (kept) return { entry: kept, store: false };
  const entry =
    catalogue.find((e) => e.osHint === currentOS) ??
    catalogue.find((e) => e.id === MANAGED_MODEL_ID) ??
    catalogue.find((e) => e.osHint === 'all') ??
    catalogue[0] ??
    null;
  return { entry, store: entry !== null };
}

// The catalogue ordered for the list: entries for this operating system first, then those for
// every system, then the others; equal ranks keep catalogue order.
export function orderByOsHint(catalogue, currentOS) {
  const rank = (entry) => (entry.osHint === currentOS ? 0 : entry.osHint === 'all' ? 1 : 2);
  return catalogue.map((entry, index) => ({ entry, index })).sort((a, b) => rank(a.entry) - rank(b.entry) || a.index - b.index).map((x) => x.entry);
}

// The entries the list shows: in llama mode the server's entry alone (none without one);
// otherwise (mock mode, and before the first probe) the catalogue in osHint order.
export function shownEntries(mode, activeModel, currentOS, catalogue = PAGE_CATALOGUE) {
  if (mode === 'llama') return activeModel ? [activeModel] : [];
  return orderByOsHint(catalogue, currentOS);
}
