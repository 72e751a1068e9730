// A plain message row: avatar, bubble and text container, and the note of a stopped or failed
// answer. The send flow uses it for the live answer and for the turn's messages where the page
// has no conversation view of its own to render them.
import { showAnswer } from './markdown.js';

const STATUS_NOTES = Object.freeze({
  cancelled: { text: 'Generazione interrotta dall’utente.', classes: ['trace', 'request-note'] },
  error: { text: 'Generazione interrotta per un errore.', classes: ['trace', 'request-note', 'error'] },
});

function element(doc, tag, className, text) {
  const node = doc.createElement(tag);
  node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Appends the row of `message` to `list` and returns its text container. A user's text is
// inserted as text; an assistant's answer goes through the answer renderer.
export function appendMessageRow(list, message, renderMarkdown) {
  const doc = list.ownerDocument;
  const user = message.role === 'user';
  const row = element(doc, 'div', 'message');
  const bubble = element(doc, 'div', user ? 'bubble user' : 'bubble');
  const text = element(doc, 'div', 'text-content');
  if (user) text.textContent = String(message.text ?? '');
  else showAnswer(text, String(message.text ?? ''), renderMarkdown);
  bubble.append(text);
  const note = Object.hasOwn(STATUS_NOTES, message.status) && !user ? STATUS_NOTES[message.status] : null;
  if (note) {
    const line = element(doc, 'div', note.classes.join(' '), note.text);
    bubble.append(line);
  }
  row.append(element(doc, 'div', 'avatar', user ? 'TU' : 'Velt'), bubble);
  list.append(row);
  return text;
}
