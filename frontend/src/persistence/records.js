// Load normalisation of the stored records, field by field, so that a damaged or older value
// never reaches the rest of the page in an unexpected shape. `ctx` gives the clock and the random
// source used for defaults: { now: () => ms, random: () => [0, 1) }.
import { freshId } from './ids.js';

const SOURCE_TOKEN = /^@[A-Za-z0-9_]+$/;
const MESSAGE_STATUSES = new Set(['streaming', 'complete', 'cancelled', 'error']);
const SOURCE_STATUSES = new Set(['ready', 'indexing', 'error', 'empty']);

export function isRecord(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

const text = (value) => (typeof value === 'string' ? value : '');
const finiteOr = (value, fallback) => (Number.isFinite(value) ? value : fallback);
const nonEmptyText = (value) => typeof value === 'string' && value !== '';
const trimmedOr = (value, fallback) => (typeof value === 'string' && value.trim() !== '' ? value.trim() : fallback);

export function isSourceToken(value) {
  return typeof value === 'string' && SOURCE_TOKEN.test(value);
}

// "Contratti 2024" → "@Contratti_2024", "Città" → "@Citta", nothing left → "@Fonte".
export function sourceTokenOf(name) {
  const word = String(name)
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .replace(/[^A-Za-z0-9_]+/g, '_')
    .replace(/^_+|_+$/g, '');
  return `@${word || 'Fonte'}`;
}

export function normalizeContextMeta(value) {
  if (!isRecord(value)) return null;
  return {
    policy: value.policy === 'strict' ? 'strict' : 'standard',
    historyCount: Number.isFinite(value.historyCount) ? Math.max(0, Math.floor(value.historyCount)) : 0,
    sourceIds: Array.isArray(value.sourceIds) ? value.sourceIds.filter(isSourceToken) : [],
  };
}

function pageOrNull(value) {
  return Number.isFinite(value) ? value : null;
}

export function normalizeTraceEntry(value) {
  if (!isRecord(value)) return null;
  if (isRecord(value.snippet)) {
    const s = value.snippet;
    return {
      snippet: {
        docId: text(s.docId),
        chunkId: text(s.chunkId),
        docName: text(s.docName),
        page: pageOrNull(s.page),
        text: text(s.text),
        highlight: text(s.highlight),
      },
    };
  }
  return { label: text(value.label), value: text(value.value) };
}

// A citation is a plain text (kept as it is) or an object rebuilt with the fields below alone.
export function normalizeCitation(value) {
  if (value === undefined || value === null || value === '') return null;
  if (typeof value === 'string') return value;
  if (!isRecord(value)) return null;
  return {
    label: text(value.label),
    docName: text(value.docName),
    docId: text(value.docId),
    chunkId: text(value.chunkId),
    page: pageOrNull(value.page),
    highlight: text(value.highlight),
  };
}

function sameCitation(a, b) {
  if (typeof a === 'string' || typeof b === 'string') return a === b;
  if (a.docId !== '' || b.docId !== '') return a.docId !== '' && a.docId === b.docId;
  return a.label === b.label && a.chunkId === b.chunkId && a.highlight === b.highlight;
}

// The stored `citations` when non-empty, else the stored `citation`; normalised, first of each
// duplicate kept.
export function citationList(citations, citation) {
  let raw = [];
  if (Array.isArray(citations) && citations.length > 0) raw = citations;
  else if (citation !== undefined && citation !== null && citation !== '') raw = [citation];
  const out = [];
  for (const item of raw) {
    const c = normalizeCitation(item);
    if (c === null) continue;
    if (!out.some((kept) => sameCitation(kept, c))) out.push(c);
  }
  return out;
}

export function normalizeMessage(value, ctx) {
  if (!isRecord(value)) return null;
  if (value.role !== 'user' && value.role !== 'assistant') return null;
  const message = {
    role: value.role,
    text: text(value.text),
    timestamp: finiteOr(value.timestamp, ctx.now()),
  };
  if (value.role === 'user') {
    if (typeof value.runtimeText === 'string') message.runtimeText = value.runtimeText;
    return message;
  }
  const citations = citationList(value.citations, value.citation);
  message.status = MESSAGE_STATUSES.has(value.status) ? value.status : 'complete';
  message.trace = Array.isArray(value.trace) ? value.trace.map(normalizeTraceEntry).filter((e) => e !== null) : [];
  message.citations = citations;
  message.citation = citations.length > 0 ? citations[0] : null;
  message.contextMeta = normalizeContextMeta(value.contextMeta);
  return message;
}

// The preview the load rules give a conversation stored without one.
export function previewOf(messages) {
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    const t = messages[i].text.trim();
    if (t !== '') return t.slice(0, 100);
  }
  return '';
}

export function normalizeConversation(value, ctx) {
  if (!isRecord(value)) return null;
  const messages = Array.isArray(value.messages)
    ? value.messages.map((m) => normalizeMessage(m, ctx)).filter((m) => m !== null)
    : [];
  return {
    id: nonEmptyText(value.id) ? value.id : freshId('chat', ctx.now, ctx.random),
    title: trimmedOr(value.title, 'Nuova conversazione'),
    preview: typeof value.preview === 'string' ? value.preview : previewOf(messages),
    updatedAt: finiteOr(value.updatedAt, ctx.now()),
    messages,
  };
}

export function normalizeKnowledgeSource(value, ctx) {
  if (!isRecord(value)) return null;
  const name = trimmedOr(value.name, 'Fonte locale');
  return {
    id: nonEmptyText(value.id) ? value.id : freshId('k', ctx.now, ctx.random),
    name,
    path: text(value.path),
    scope: value.scope === 'flat' ? 'flat' : 'recursive',
    status: SOURCE_STATUSES.has(value.status) ? value.status : 'ready',
    files: finiteOr(value.files, 0),
    active: value.active !== false,
    updatedAt: finiteOr(value.updatedAt, ctx.now()),
    lastIndexedAt: finiteOr(value.lastIndexedAt, null),
    errorCode: typeof value.errorCode === 'string' ? value.errorCode : null,
    sourceToken: isSourceToken(value.sourceToken) ? value.sourceToken : sourceTokenOf(name),
  };
}

// Both conditions of a pair must hold; a user source that only shares an id or a path stays.
const LEGACY_SOURCES = [
  { id: 'k-1', path: '/Archivio/Contratti/Fornitori' },
  { id: 'k-2', path: '/Archivio/Policy' },
];

export function isLegacySource(source) {
  return LEGACY_SOURCES.some((legacy) => legacy.id === source.id && legacy.path === source.path);
}

// The conversation with the greatest updatedAt; on equal times the first in stored order.
export function latestConversation(conversations) {
  let latest = null;
  for (const conversation of conversations) {
    if (latest === null || conversation.updatedAt > latest.updatedAt) latest = conversation;
  }
  return latest;
}
