// A message row: avatar, bubble and text container; for an answer also its trace, its citations
// and the note of a stopped or failed answer; and the empty state of a conversation without
// messages. Everything from the record goes in as text; an answer's text goes through the page's
// answer renderer, which gives sanitised HTML.
//
// Buttons that open the Document Viewer are listed in `refs` (button → document reference), so
// one click handler on the message list serves them all.
import { escapeHtml, showAnswer } from '../ui/markdown.js';
import { element } from '../ui/element.js';
import { tokenPieces } from './text.js';

const STATUS_NOTES = Object.freeze({
  cancelled: { text: 'Generazione interrotta dall’utente.', className: 'trace request-note' },
  error: { text: 'Generazione interrotta per un errore.', className: 'trace request-note error' },
});

export const SUGGESTIONS = Object.freeze([
  ['Determinare un valore', 'Chiedi un dato presente nelle fonti.', 'Quanto ammonta la penale di recesso?'],
  ['Confrontare', 'Lascia che il sistema determini le differenze.', 'Confronta le condizioni di recesso nei due contratti.'],
  ['Verificare', 'Distingui dato, interpretazione e assenza di evidenza.', 'Verifica se questa affermazione è supportata dalle fonti.'],
  ['Vedere la fonte', 'Apri provenienza e posizione nel documento.', 'Mostrami la fonte utilizzata per questa informazione.'],
]);

export function buildEmptyState(doc) {
  const block = element(doc, 'div', 'empty-state');
  block.id = 'emptyState';
  const group = element(doc, 'div', 'suggestions');
  group.setAttribute('aria-label', 'Suggerimenti iniziali');
  for (const [title, description, prompt] of SUGGESTIONS) {
    const button = element(doc, 'button', 'suggestion');
    button.type = 'button';
    button.dataset.prompt = prompt;
    button.append(element(doc, 'strong', '', title), element(doc, 'span', '', description));
    group.append(button);
  }
  block.append(
    element(doc, 'div', 'empty-mark', 'Velt'),
    element(doc, 'h1', '', 'Parla con la tua conoscenza.'),
    element(
      doc,
      'p',
      '',
      "La chat è il punto di accesso al modello, non il centro del sistema. Puoi chiedere, cercare, verificare o richiamare un'operazione deterministica senza uscire dalla conversazione.",
    ),
    group,
  );
  return block;
}

function fillUserText(container, text) {
  const doc = container.ownerDocument;
  for (const piece of tokenPieces(text)) {
    container.append(piece.kind ? element(doc, 'span', `mention ${piece.kind}`, piece.text) : doc.createTextNode(piece.text));
  }
}

// Answers: the renderer's sanitised HTML; should the renderer give no text, the escaped text.
function fillAnswer(container, text, renderMarkdown) {
  showAnswer(container, text, (source) => {
    const html = renderMarkdown(source);
    return typeof html === 'string' ? html : escapeHtml(source);
  });
}

function openButton(doc, className, label, ref, refs) {
  const button = element(doc, 'button', className, label);
  button.type = 'button';
  refs.set(button, ref);
  return button;
}

function traceEntry(doc, entry, view) {
  if (!entry.snippet) {
    const line = element(doc, 'div', 'trace-entry');
    line.append(element(doc, 'strong', '', entry.label ?? ''), doc.createTextNode(` ${entry.value ?? ''}`));
    return line;
  }
  const snippet = entry.snippet;
  const details = element(doc, 'details', 'trace-snippet');
  const summary = element(doc, 'summary', '', `Estratto da: ${snippet.docName || snippet.docId || 'Documento'}`);
  summary.append(element(doc, 'span', 'trace-snippet-caret', '▾'));
  // An excerpt shows the passage it was stored with. Only an excerpt an earlier page stored without
  // it (its chunk alone) takes the chunk's text from the Document Store, as long as it is indexed.
  const passage = snippet.text || (view.passageOf ? view.passageOf(snippet.docId, snippet.chunkId) : null) || '';
  const content = element(doc, 'div', 'snippet-content', passage);
  if (view.hasDocument(snippet.docId)) {
    const ref = { docId: snippet.docId, chunkId: snippet.chunkId, page: snippet.page, highlight: snippet.highlight || passage };
    content.append(doc.createElement('br'), openButton(doc, 'trace-source-link', '→ Apri documento originale', ref, view.refs));
  }
  details.append(summary, content);
  return details;
}

function buildTrace(doc, trace, animate, view) {
  const container = element(doc, 'div', 'meta-container');
  const block = element(doc, 'div', 'trace');
  for (const entry of trace) block.append(traceEntry(doc, entry, view));
  container.append(block);
  if (animate) view.later(() => container.classList.add('visible'), 100);
  else container.classList.add('visible');
  return container;
}

// The message's `citations` when not empty, else its single `citation`.
export function messageCitations(message) {
  if (Array.isArray(message.citations) && message.citations.length > 0) return message.citations;
  return message.citation ? [message.citation] : [];
}

function buildCitations(doc, citations, view) {
  const list = element(doc, 'div', 'citation-list');
  for (const citation of citations) {
    if (typeof citation === 'string') {
      list.append(element(doc, 'span', 'citation', citation));
      continue;
    }
    const label = citation.label || citation.docName || 'Fonte';
    list.append(
      view.hasDocument(citation.docId) ? openButton(doc, 'citation', label, citation, view.refs) : element(doc, 'span', 'citation', label),
    );
  }
  return list;
}

// Builds the row of `message`. `view` holds renderMarkdown(text), hasDocument(docId),
// passageOf(docId, chunkId) (a chunk's text or null),
// later(fn, ms) and refs (a WeakMap). Returns the row and its text container.
export function buildMessageRow(doc, message, animate, view) {
  const user = message.role === 'user';
  const text = String(message.text ?? '');
  const row = element(doc, 'div', 'message');
  const bubble = element(doc, 'div', user ? 'bubble user' : 'bubble');
  const container = element(doc, 'div', 'text-content');
  bubble.append(container);
  if (user) {
    fillUserText(container, text);
  } else {
    fillAnswer(container, text, view.renderMarkdown);
    const trace = Array.isArray(message.trace) ? message.trace : [];
    if (trace.length > 0) bubble.append(buildTrace(doc, trace, animate, view));
    const citations = messageCitations(message);
    if (citations.length > 0) bubble.append(buildCitations(doc, citations, view));
    const note = Object.hasOwn(STATUS_NOTES, message.status) ? STATUS_NOTES[message.status] : null;
    if (note) bubble.append(element(doc, 'div', note.className, note.text));
  }
  row.append(element(doc, 'div', 'avatar', user ? 'TU' : 'Velt'), bubble);
  return { row, container };
}
