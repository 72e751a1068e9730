// Directive parsing: finds the "/" commands, "@" sources and "#" tags of a message, sets the
// request's flags from them and the two header toggles, and gives the clean text that reaches the
// model.
//
// Reads from the state: `strictMode`, `sourceMode` and, through the registry, `knowledge` and
// `runtime.mode`. Writes nothing.
import { findRegistryItem, listSourceItems } from './registry.js';

const PREFIXES = ['/', '@', '#'];

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
}

// A token is the prefix and one or more ASCII word characters, at the start of the text or right
// after a white-space character. The word part ends at the first other character.
export function extractTokens(text, prefix) {
  const pattern = new RegExp(`(?<!\\S)${escapeRegExp(prefix)}[A-Za-z0-9_]+`, 'g');
  return String(text).match(pattern) ?? [];
}

// Removes each known token that stands alone (after white space or at the start, before white
// space or at the end); collapses every run of white space to one blank and trims.
export function cleanDirectiveText(state, text) {
  const raw = String(text);
  const known = new Set(
    PREFIXES.flatMap((prefix) => extractTokens(raw, prefix)).filter((token) => findRegistryItem(state, token)),
  );
  let clean = raw;
  for (const token of known) {
    clean = clean.replace(new RegExp(`(?<!\\S)${escapeRegExp(token)}(?=\\s|$)`, 'g'), '');
  }
  return clean.replace(/\s+/g, ' ').trim();
}

export function parseDirectives(state, text) {
  const rawText = String(text ?? '');
  const commands = extractTokens(rawText, '/');
  const sources = extractTokens(rawText, '@');
  const tags = extractTokens(rawText, '#');
  return {
    rawText,
    cleanText: cleanDirectiveText(state, rawText),
    commands,
    sources,
    tags,
    strict: state.strictMode === true || commands.includes('/strict'),
    requestSources: state.sourceMode === true || commands.includes('/source'),
    compare: commands.includes('/confronta'),
    verify: commands.includes('/verifica'),
    table: tags.includes('#tabella'),
    json: tags.includes('#json'),
  };
}

// The source entries named by the "@" tokens, in token order (duplicates kept), and the tokens
// that name no source entry.
export function resolveRequestedSources(state, sourceTokens) {
  const entries = listSourceItems(state);
  const requestedSources = [];
  const unknownSources = [];
  for (const token of sourceTokens) {
    const entry = entries.find((item) => item.id === token);
    if (entry) requestedSources.push(entry);
    else unknownSources.push(token);
  }
  return { requestedSources, unknownSources };
}
