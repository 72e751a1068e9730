// The composer's text rules, free of the DOM: the token being typed before the caret, the
// registry entries that complete it, the highlight's moves, accepting a candidate, appending a
// token with its spacing, and what a key does in the composer.
import { listRegistryPrefix } from '../context/registry.js';

// A "/", "@" or "#" with its word characters (ASCII letters, digits, "_"; possibly none) at the
// very end of the text before the caret, standing at its start or after white space.
const TRIGGER = /(?:^|\s)([/@#])([A-Za-z0-9_]*)$/;

// The trigger ending `before` (the text before the caret): { prefix, word, start }, or null.
export function findTrigger(before) {
  const found = TRIGGER.exec(before);
  if (!found) return null;
  const [, prefix, word] = found;
  return { prefix, word, start: before.length - word.length - 1 };
}

// The registry entries of the trigger's prefix whose id without it, lower-cased, holds the typed
// word lower-cased; a bare prefix lists them all.
export function completionCandidates(state, trigger) {
  const word = trigger.word.toLowerCase();
  return listRegistryPrefix(state, trigger.prefix).filter((item) => item.id.slice(1).toLowerCase().includes(word));
}

// The highlight after a move of `step` (+1 down, -1 up) among `count` candidates, wrapping round.
export function movedHighlight(index, count, step) {
  if (count <= 0) return -1;
  return (((index + step) % count) + count) % count;
}

// The text once `id` replaces the trigger (from its start to the caret recorded with it),
// followed by one blank; the caret goes after that blank.
export function acceptCandidate(text, match, id) {
  const head = `${text.slice(0, match.start)}${id} `;
  return { text: head + text.slice(match.caret), caret: head.length };
}

// The text with `insert` appended, after a blank unless the text is empty or ends in white space.
export function appendSpaced(text, insert) {
  return text === '' || /\s$/.test(text) ? text + insert : `${text} ${insert}`;
}

// A key pressed while an input method composes a character belongs to the input method: it
// neither sends nor accepts.
export function isComposingKey(event) {
  return event.isComposing === true || event.keyCode === 229;
}

// What a key in the composer does: with the suggestion list shown, "down", "up", "accept" or
// "close"; without it, Enter (no Shift) "send"; anything else (Shift+Enter included) null, left
// to the text area.
export function composerKeyAction(event, listShown) {
  if (isComposingKey(event)) return null;
  if (listShown) {
    if (event.key === 'ArrowDown') return 'down';
    if (event.key === 'ArrowUp') return 'up';
    if (event.key === 'Enter' || event.key === 'Tab') return 'accept';
    if (event.key === 'Escape') return 'close';
    return null;
  }
  return event.key === 'Enter' && !event.shiftKey ? 'send' : null;
}
