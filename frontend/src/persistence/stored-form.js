// The image of the records that goes into the page's storage.
//
// The web view keeps 5 MiB per origin for the page's storage (a fixed quota that no setting of
// the view changes) and counts a text at one byte per character only when the engine holds it
// in one byte per character; a text holding any character above U+00FF, or built from one that
// did, counts two. So every stored value is compact JSON in which each character outside
// printable ASCII and Latin-1 is written as a \uXXXX escape, rebuilt into a one-byte text. Any
// JSON reader reads it as the same value.
//
// Conversations are stored without the copies of the indexed documents that a trace carries:
// an excerpt keeps its document, chunk, name and page, a citation its label, names and chunk,
// and the passage and its marked part are taken again from the Document Store, which is rebuilt
// from the same folders at every start. An excerpt without a document or chunk is kept whole.
// A conversation's preview is left out when the load rules derive the same one from its messages.
// Everything else of a record is kept as the load rules would read it.
import { previewOf } from './records.js';

const ESCAPED = /[\u0080-\u009f\u0100-\uffff]/g;
const escape = (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`;
const decoder = typeof TextDecoder === 'function' ? new TextDecoder('windows-1252') : null;

// A copy of `text` (only characters up to U+00FF, none in U+0080..U+009F) that the engine holds
// in one byte per character.
export function oneByteText(text) {
  if (decoder === null) return text;
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i += 1) bytes[i] = text.charCodeAt(i);
  return decoder.decode(bytes);
}

export function storedJson(value) {
  return oneByteText(JSON.stringify(value).replace(ESCAPED, escape));
}

const referencesChunk = (item) => item !== null && typeof item === 'object' && typeof item.docId === 'string' && item.docId !== '' && typeof item.chunkId === 'string' && item.chunkId !== '';

function storedTraceEntry(entry) {
  const snippet = entry?.snippet;
  if (!referencesChunk(snippet)) return entry;
  const kept = { docId: snippet.docId, chunkId: snippet.chunkId, docName: snippet.docName };
  if (Number.isFinite(snippet.page)) kept.page = snippet.page;
  return { snippet: kept };
}

function storedCitation(citation) {
  if (!referencesChunk(citation)) return citation;
  const kept = { label: citation.label, docName: citation.docName, docId: citation.docId, chunkId: citation.chunkId };
  if (Number.isFinite(citation.page)) kept.page = citation.page;
  return kept;
}

function storedMessage(message) {
  if (message?.role !== 'assistant') return message;
  const stored = { ...message };
  if (Array.isArray(message.trace)) stored.trace = message.trace.map(storedTraceEntry);
  if (Array.isArray(message.citations)) stored.citations = message.citations.map(storedCitation);
  // The load rules make `citation` the first of `citations` whenever that list is not empty.
  if (Array.isArray(message.citations) && message.citations.length > 0) delete stored.citation;
  else if (message.citation !== undefined) stored.citation = storedCitation(message.citation);
  return stored;
}

function storedConversation(conversation) {
  if (!Array.isArray(conversation?.messages)) return conversation;
  const stored = { ...conversation, messages: conversation.messages.map(storedMessage) };
  const texts = conversation.messages.every((m) => typeof m?.text === 'string' && (m.role === 'user' || m.role === 'assistant'));
  if (texts && conversation.preview === previewOf(conversation.messages)) delete stored.preview;
  return stored;
}

export function storedConversations(conversations) {
  return conversations.map(storedConversation);
}
