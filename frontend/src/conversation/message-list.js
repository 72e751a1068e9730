// The open conversation's message list, kept in step with its records without rebuilding what
// has not changed. A render ends with the same rows a render from scratch gives:
// - a row stays while it shows the same record (the same object) with the same content (text,
//   status, trace and citations) and the Document Store still has, or lacks, each document its
//   buttons were decided on; from the first row that does not, every row is built again;
// - an answer's Markdown is converted once per record and text (`markdownOf`);
// - a conversation opened with many messages shows its last rows at once and builds the earlier
//   ones in slices, each a short task; once all are built they go in front of the rows shown;
// - of a conversation longer than MAX_ROWS messages only the last MAX_ROWS are shown, under a
//   note that says how many earlier ones are not (the page's memory stays bounded whatever the
//   stored history holds; the export still writes them all).
//
// Collaborators: `list` (the message list element), `buildRow(message, animate, view)` → { row,
// container }, `buildEmpty()` → the empty state, `view` (the row builder's renderMarkdown,
// hasDocument, later, refs), `schedule(fn)` (a task soon after), `clock()` (ms), and
// `keepPosition(prepend)`, which runs `prepend` keeping what the user sees in place, and
// `buildNote(text)` → the note above a conversation shown in part.

import { createSlicer } from '../tasks.js';
import { sameFields } from '../ui/keyed-rows.js';

// Rows built at once when a long conversation opens.
export const FIRST_ROWS = 40;
export const MAX_ROWS = 1000;

export function hiddenMessagesText(hidden) {
  return hidden === 1
    ? 'Il primo messaggio di questa conversazione non è mostrato: per leggerlo esporta la conversazione.'
    : `I primi ${hidden} messaggi di questa conversazione non sono mostrati: per leggerli tutti esporta la conversazione.`;
}

// What a row shows of its record, compared member by member (`sameFields`).
function contentOf(message) {
  return [message.role, message.text, message.status, message.trace, message.trace?.length, message.citations, message.citations?.length, message.citation];
}

export function createMessageList({ list, buildRow, buildEmpty, buildNote, view, schedule, clock, keepPosition }) {
  // The rows shown, for the messages from `start` on of the conversation `conversationId`; rows
  // are built down to `floor`, under the note (or null) about the messages before it.
  let shown = { conversationId: null, start: 0, floor: 0, note: null, rows: [] };
  let pending = null;
  const markdown = new WeakMap();
  const slicer = createSlicer({ now: clock });

  // The sanitised HTML of an answer's text, converted once per record and text.
  function markdownOf(message, text) {
    const cached = markdown.get(message);
    if (cached && cached.text === text) return cached.html;
    const html = view.renderMarkdown(text);
    if (typeof message === 'object' && message !== null) markdown.set(message, { text, html });
    return html;
  }

  // The Document Store's answers within one task, each document asked about once: the store
  // changes only in tasks of its own, so the answers hold for every row the task builds.
  function presence() {
    const known = new Map();
    return (docId) => {
      if (!known.has(docId)) known.set(docId, view.hasDocument(docId));
      return known.get(docId);
    };
  }

  // Builds the row of `message`, noting the documents whose presence decided its buttons.
  function build(message, animate, hasDocument = presence()) {
    const documents = [];
    const rowView = {
      ...view,
      renderMarkdown: (text) => markdownOf(message, text),
      hasDocument: (docId) => {
        const has = hasDocument(docId);
        documents.push([docId, has]);
        return has;
      },
    };
    const { row, container } = buildRow(message, animate, rowView);
    return { entry: { message, content: contentOf(message), documents, row }, container };
  }

  const unchanged = (entry, message, hasDocument) =>
    entry.message === message && sameFields(entry.content, contentOf(message)) && entry.documents.every(([docId, has]) => hasDocument(docId) === has);

  function cancelSlices() {
    pending = null;
  }

  // Builds rows for `messages[from..to)` into one fragment.
  function fragmentOf(messages, from, to, hasDocument = presence()) {
    const fragment = list.ownerDocument.createDocumentFragment();
    const entries = [];
    for (let i = from; i < to; i += 1) {
      const { entry } = build(messages[i], false, hasDocument);
      entries.push(entry);
      fragment.append(entry.row);
    }
    return { fragment, entries };
  }

  // The earlier rows of a long conversation, built a slice per task, newest first, into one
  // fragment that a task of its own puts in front of the rows shown once every slice is built:
  // the page lays out and paints the earlier rows once instead of after every slice.
  function sliceEarlier(conversation) {
    const end = shown.start;
    const job = { conversation, from: end, entries: [], fragment: list.ownerDocument.createDocumentFragment() };
    pending = job;
    const step = () => {
      if (pending !== job || shown.conversationId !== conversation.id || shown.start !== end) {
        if (pending === job) pending = null;
        return;
      }
      const messages = conversation.messages;
      const hasDocument = presence();
      const { entries, fragment } = job;
      if (job.from > shown.floor) {
        slicer.begin();
        const top = job.from;
        while (job.from > shown.floor && (job.from === top || !slicer.spent())) {
          job.from -= 1;
          const { entry } = build(messages[job.from], false, hasDocument);
          entries.unshift(entry);
          fragment.prepend(entry.row);
        }
        schedule(step);
        return;
      }
      pending = null;
      // A row built in an earlier task is built again if its record, or a document its buttons
      // were decided on, changed since.
      entries.forEach((entry, i) => {
        const message = messages[job.from + i];
        if (unchanged(entry, message, hasDocument)) return;
        entries[i] = build(message, false, hasDocument).entry;
        entry.row.replaceWith(entries[i].row);
      });
      keepPosition(() => (shown.note ? shown.note.after(fragment) : list.prepend(fragment)));
      shown = { ...shown, start: job.from, rows: [...entries, ...shown.rows] };
    };
    schedule(step);
  }

  function renderAll(conversation) {
    cancelSlices();
    const messages = conversation ? conversation.messages : [];
    if (!conversation || messages.length === 0) {
      list.replaceChildren(buildEmpty());
      shown = { conversationId: null, start: 0, floor: 0, note: null, rows: [] };
      return;
    }
    const floor = Math.max(0, messages.length - MAX_ROWS);
    const from = Math.max(floor, messages.length - FIRST_ROWS);
    const { fragment, entries } = fragmentOf(messages, from, messages.length);
    const note = floor > 0 ? buildNote(hiddenMessagesText(floor)) : null;
    if (note) fragment.prepend(note);
    list.replaceChildren(fragment);
    shown = { conversationId: conversation.id, start: from, floor, note, rows: entries };
    if (from > floor) sliceEarlier(conversation);
  }

  // True when the list holds exactly the rows noted, in order (nothing else was put in it).
  function intact() {
    const children = list.children;
    const offset = shown.note ? 1 : 0;
    if (children.length !== shown.rows.length + offset || (shown.note && children[0] !== shown.note)) return false;
    return shown.rows.every((entry, i) => children[i + offset] === entry.row);
  }

  // Renders `conversation` (or the empty state without one or without messages), keeping the
  // rows that still show what their records hold.
  function render(conversation) {
    const messages = conversation ? conversation.messages : [];
    if (!conversation || messages.length === 0 || shown.conversationId !== conversation.id || !intact() || messages.length < shown.start) {
      renderAll(conversation);
      return;
    }
    const { start, rows } = shown;
    const hasDocument = presence();
    let kept = 0;
    while (kept < rows.length && start + kept < messages.length && unchanged(rows[kept], messages[start + kept], hasDocument)) kept += 1;
    if (kept === 0 && start > 0) {
      renderAll(conversation);
      return;
    }
    for (const entry of rows.slice(kept)) entry.row.remove();
    const { fragment, entries } = fragmentOf(messages, start + kept, messages.length, hasDocument);
    list.append(fragment);
    shown = { ...shown, rows: [...rows.slice(0, kept), ...entries] };
  }

  // Appends the row of one message (the user message of a turn, the live answer) and returns its
  // text container; the next render compares it with the records like any other row.
  function append(message, animate) {
    const { entry, container } = build(message, animate);
    if (!intact() || (shown.conversationId === null && shown.rows.length === 0)) {
      // The rows no longer match what is noted (the empty state was taken away, or another
      // conversation is shown): the next render builds the list again.
      list.append(entry.row);
      shown = { conversationId: null, start: 0, floor: 0, note: null, rows: [] };
      return container;
    }
    list.append(entry.row);
    shown = { ...shown, rows: [...shown.rows, entry] };
    return container;
  }

  return { render, append, markdownOf };
}
