// The Context Builder: the messages a model request carries (system prompt, at most four earlier
// messages, the user's clean text) and the evidence message that brings retrieved passages into
// the request right before the user turn.
//
// Reads from the state: what `parseDirectives` reads. Writes nothing; the Inspector's context
// panel is told through the `showContextMeta` hook.
import { HISTORY_LIMIT } from '../constants.js';
import { cleanDirectiveText, parseDirectives, resolveRequestedSources } from './directives.js';

export { HISTORY_LIMIT };

const BASE_PROMPT = 'Sei un assistente AI professionale e utile integrato nell\'interfaccia Velt.';
const STRICT_PROMPT =
  'MODALITÀ STRICT: rispondi esclusivamente sulla base delle evidenze documentali autorizzate e disponibili ' +
  'nel contesto. Non colmare eventuali lacune con conoscenza esterna. Se l\'informazione richiesta non è ' +
  'supportata dalle evidenze disponibili, dichiara chiaramente che l\'informazione non è presente.';

const FLAG_SENTENCES = [
  ['requestSources', 'Quando utilizzi una fonte documentale, mantieni esplicita la provenienza dell\'informazione.'],
  ['compare', 'La richiesta richiede un confronto analitico tra le evidenze disponibili.'],
  [
    'verify',
    'La richiesta richiede una verifica: distingui ciò che è supportato, ciò che non è supportato e ciò che non è ' +
      'determinabile dalle evidenze.',
  ],
  ['table', 'FORMATTAZIONE: restituisci i dati principali in una tabella Markdown.'],
  ['json', 'FORMATTAZIONE: restituisci un oggetto JSON valido quando la natura della risposta lo consente.'],
];

const EVIDENCE_HEADING = 'Evidenze documentali autorizzate per questa richiesta:';
const EVIDENCE_SEPARATOR = '\n\n---\n\n';

export function buildSystemPrompt(directives, requestedSources) {
  const parts = [directives.strict ? STRICT_PROMPT : BASE_PROMPT];
  for (const [flag, sentence] of FLAG_SENTENCES) {
    if (directives[flag]) parts.push(sentence);
  }
  if (requestedSources.length > 0) {
    parts.push(`Ambito richiesto: ${requestedSources.map((entry) => entry.id).join(', ')}.`);
  }
  return parts.join(' ');
}

// The last four user and assistant messages that hold a text, in conversation order. A user
// message gives its stored clean text, or its text cleaned now; an assistant message its text as
// stored, whatever its status.
export function buildHistoryWindow(state, conversation) {
  const messages = conversation && Array.isArray(conversation.messages) ? conversation.messages : [];
  return messages
    .filter((m) => m && (m.role === 'user' || m.role === 'assistant') && typeof m.text === 'string')
    .slice(-HISTORY_LIMIT)
    .map((m) => {
      if (m.role === 'assistant') return { role: 'assistant', content: m.text };
      const content = typeof m.runtimeText === 'string' ? m.runtimeText : cleanDirectiveText(state, m.text);
      return { role: 'user', content };
    });
}

// `conversation` holds only earlier messages: the send flow appends the new one afterwards.
export function buildRequestContext(state, conversation, text, hooks = {}) {
  const directives = parseDirectives(state, text);
  const { requestedSources, unknownSources } = resolveRequestedSources(state, directives.sources);
  const history = buildHistoryWindow(state, conversation);
  const payload = [
    { role: 'system', content: buildSystemPrompt(directives, requestedSources) },
    ...history,
    { role: 'user', content: directives.cleanText },
  ];
  const contextMeta = {
    policy: directives.strict ? 'strict' : 'standard',
    historyCount: history.length,
    sourceIds: [...directives.sources],
  };
  if (typeof hooks.showContextMeta === 'function') hooks.showContextMeta(contextMeta);
  return { payload, directives, requestedSources, unknownSources, contextMeta };
}

function hasPage(page) {
  if (typeof page === 'number') return Number.isFinite(page);
  return typeof page === 'string' && page.trim() !== '';
}

function nonEmptyText(value) {
  return typeof value === 'string' && value !== '' ? value : null;
}

// The system message carrying the passages of one request, or null when no passage has text.
// Each item is a retrieval result holding a `snippet` or a bare snippet.
export function buildEvidenceMessage(evidence) {
  const items = Array.isArray(evidence) ? evidence : [];
  const blocks = [];
  for (const item of items) {
    if (!item || typeof item !== 'object') continue;
    const snippet = item.snippet && typeof item.snippet === 'object' ? item.snippet : item;
    if (typeof snippet.text !== 'string' || snippet.text.trim() === '') continue;
    const k = blocks.length + 1;
    const label = nonEmptyText(snippet.docName) ?? nonEmptyText(snippet.docId) ?? `Fonte ${k}`;
    const page = hasPage(snippet.page) ? `, pagina ${snippet.page}` : '';
    blocks.push(`[${label}${page}]\n${snippet.text.trim()}`);
  }
  if (blocks.length === 0) return null;
  return { role: 'system', content: `${EVIDENCE_HEADING}\n\n${blocks.join(EVIDENCE_SEPARATOR)}` };
}

// A copy of the context's payload (every message copied) with the evidence message right before
// the last user message, or at the end when there is none. The context is left as it was.
export function withEvidenceMessage(context, evidence) {
  const payload = (context && Array.isArray(context.payload) ? context.payload : []).map((m) => ({ ...m }));
  const message = buildEvidenceMessage(evidence);
  if (!message) return payload;
  const at = payload.findLastIndex((m) => m.role === 'user');
  if (at === -1) payload.push(message);
  else payload.splice(at, 0, message);
  return payload;
}
