// Conversation titles and the history's summary of a conversation (its time and preview).

const TITLE_LIMIT = 42;
const PREVIEW_LIMIT = 100;
// A "/", "@" or "#" followed by word characters, at the start or after white space.
const TOKEN = /(^|\s)[/@#]\w+/g;

// Cut by characters (code points), so a cut never leaves half of a surrogate pair.
function firstCharacters(text, count) {
  return Array.from(text).slice(0, count).join('');
}

function collapse(text) {
  return text.replace(/\s+/g, ' ').trim();
}

// The title a conversation gets from its first message: the text without its tokens, white space
// collapsed; "Nuova ricerca" when nothing is left; over 42 characters cut and ended with "…".
export function conversationTitle(text) {
  const title = collapse(String(text).replace(TOKEN, '$1'));
  if (title === '') return 'Nuova ricerca';
  if (Array.from(title).length <= TITLE_LIMIT) return title;
  return `${firstCharacters(title, TITLE_LIMIT).trim()}…`;
}

// Marks the conversation as changed now; a text that is not blank becomes its preview.
export function touchConversation(conversation, text, now = Date.now) {
  conversation.updatedAt = now();
  if (typeof text === 'string' && text.trim() !== '') {
    conversation.preview = firstCharacters(collapse(text), PREVIEW_LIMIT);
  }
}
