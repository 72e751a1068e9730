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
