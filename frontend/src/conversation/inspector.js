// The Inspector's default view: the context panel, the active sources, the last-source card and
// the command list. `ctx` gives el and state; `hasDocument(docId)` asks the Document Store.
import { HISTORY_LIMIT } from '../constants.js';
import { listCommandItems } from '../context/registry.js';
import { element } from '../ui/element.js';
import { copier, windowedRows } from '../ui/keyed-rows.js';
import { messageCitations } from './message-row.js';

export const LAST_SOURCE_EMPTY = Object.freeze({ title: 'Nessuna fonte selezionata', meta: 'Le informazioni sulla provenienza compariranno qui.' });

function lastAssistant(conversation, wanted) {
  const messages = conversation && Array.isArray(conversation.messages) ? conversation.messages : [];
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    if (messages[i].role === 'assistant' && wanted(messages[i])) return messages[i];
  }
  return null;
}

// The document details of a citation: "Pagina 4 · Estratto c-1", or "Documento locale".
export function citationDetails(citation) {
  const parts = [];
  if (Number.isFinite(citation.page)) parts.push(`Pagina ${citation.page}`);
  if (citation.chunkId) parts.push(`Estratto ${citation.chunkId}`);
  return parts.length > 0 ? parts.join(' · ') : 'Documento locale';
}

export function createInspector(ctx, hasDocument) {
  const { el, state } = ctx;
  const doc = ctx.document;

  function showContextInfo(strict, historyCount) {
    el.contextPolicy.textContent = strict ? 'STRICT' : 'STANDARD';
    el.contextMessageCount.textContent = String(historyCount);
    el.contextMessageLimit.textContent = String(HISTORY_LIMIT);
  }

  // The last answer's request in `conversation`; without one, the strict toggle and no history.
  function showConversationContext(conversation) {
    const answer = lastAssistant(conversation, (m) => m.contextMeta);
    if (answer) showContextInfo(answer.contextMeta.policy === 'strict', answer.contextMeta.historyCount);
    else showContextInfo(state.strictMode === true, 0);
  }

  const sourceRows = windowedRows(el.inspectorSources, el.chatInspector, {
    make: copier(() => {
      const line = element(doc, 'div', 'inspector-source-item');
      line.append(doc.createElement('span'), element(doc, 'span', 'inspector-source-name'), element(doc, 'span', 'inspector-source-files'));
      return line;
    }),
    fill: (line, source) => {
      const [dot, name, files] = line.children;
      dot.className = `dot-sm ${source.status}`;
      name.textContent = source.name;
      name.title = source.name;
      files.textContent = `${source.files} file`;
    },
    fields: (source) => [source.status, source.name, source.files],
  });

  function renderActiveSources() {
    const active = (Array.isArray(state.knowledge) ? state.knowledge : []).filter((source) => source.active === true);
    if (active.length === 0) {
      sourceRows([]);
      el.inspectorSources.replaceChildren(element(doc, 'p', 'rule', 'Nessuna fonte attiva.'));
      return;
    }
    sourceRows(active);
  }

  function showCard(title, meta, linkShown, ref) {
    el.lastSourceTitle.textContent = title;
    el.lastSourceMeta.textContent = meta;
    el.sourceLink.hidden = !linkShown;
    state.update({ lastSourceRef: ref });
  }

  function clearLastSource() {
    el.lastSourceCard.classList.add('is-empty');
    showCard(LAST_SOURCE_EMPTY.title, LAST_SOURCE_EMPTY.meta, false, null);
  }

  function refreshLastSource(conversation) {
    const answer = lastAssistant(conversation, (m) => messageCitations(m).length > 0);
    if (!answer) {
      clearLastSource();
      return;
    }
    const citation = messageCitations(answer)[0];
    el.lastSourceCard.classList.remove('is-empty');
    if (typeof citation === 'string') {
      showCard(citation, 'Provenienza registrata nella conversazione.', false, null);
      return;
    }
    showCard(citation.docName || citation.label || 'Fonte documentale', citationDetails(citation), hasDocument(citation.docId), citation);
  }

  function renderInspectorCommands() {
    el.inspectorCommands.replaceChildren();
    for (const command of listCommandItems()) {
      const line = element(doc, 'div', 'command');
      line.append(element(doc, 'code', '', command.id), element(doc, 'span', '', command.desc));
      el.inspectorCommands.append(line);
    }
  }

  return { showContextInfo, showConversationContext, renderActiveSources, refreshLastSource, clearLastSource, renderInspectorCommands };
}
