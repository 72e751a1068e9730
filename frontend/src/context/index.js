// The page's directives and prompt building: registry, parsing, Context Builder, toggles.
export {
  ARCHIVE_TOKEN,
  findRegistryItem,
  listCommandItems,
  listRegistryCategory,
  listRegistryItems,
  listRegistryPrefix,
  listSourceItems,
  listTagItems,
  sourceStatusLabel,
} from './registry.js';
export { cleanDirectiveText, extractTokens, parseDirectives, resolveRequestedSources } from './directives.js';
export {
  HISTORY_LIMIT,
  buildEvidenceMessage,
  buildHistoryWindow,
  buildRequestContext,
  buildSystemPrompt,
  withEvidenceMessage,
} from './builder.js';
export { toggleSourceMode, toggleStrictMode } from './toggles.js';
