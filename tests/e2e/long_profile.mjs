// Long profiles built by a script, shared by the long-profile benchmark and the end-to-end test:
// grounded answers with five-excerpt traces as the chat flow builds them, long conversations,
// many conversations, many knowledge sources. Everything is seeded, so a profile is the same at
// every run.
import { documentText, seededRandom } from '../frontend/retrieval_corpus.mjs';

export const KEYS = Object.freeze({
  conversations: 'velt-chat-conversations-v1',
  knowledge: 'velt-chat-knowledge-v1',
});

const DAY = 24 * 60 * 60 * 1000;
const QUESTIONS = ['Quali penali sono previste?', 'Entro quando va inviato il recesso?', 'Chi firma il verbale di consegna?'];
const CHUNK_CHARS = 2100;
const HIGHLIGHT_CHARS = 340;

// The documents the answers cite: `count` chunk texts of about CHUNK_CHARS characters each.
export function corpus(count = 40, seed = 7) {
  const random = seededRandom(seed);
  return Array.from({ length: count }, (_, i) => ({
    docId: `doc-${String(i).padStart(4, '0')}`,
    docName: `contratto-${i + 1}.md`,
    chunkId: `doc-${String(i).padStart(4, '0')}-chunk-1`,
    text: documentText(random, CHUNK_CHARS, { twoByte: i % 2 === 0 }).slice(0, CHUNK_CHARS),
  }));
}

// A grounded answer as the chat flow stores it: the trace holds the retrieval line, five
// excerpts with their whole passages, the routing line; five citations.
export function groundedAnswer(chunks, n, timestamp, status = 'complete') {
  const picked = [0, 1, 2, 3, 4].map((k) => chunks[(n * 5 + k) % chunks.length]);
  const evidence = picked.map((c) => ({
    sourceId: 'k-bench',
    score: 4.5,
    snippet: { docId: c.docId, chunkId: c.chunkId, docName: c.docName, page: null, text: c.text, highlight: c.text.slice(0, HIGHLIGHT_CHARS) },
  }));
  const citations = picked.map((c) => ({ label: c.docName, docName: c.docName, docId: c.docId, chunkId: c.chunkId, page: null, highlight: c.text.slice(0, HIGHLIGHT_CHARS) }));
  return {
    role: 'assistant',
    text: `Risposta ${n}: secondo l’estratto di **${picked[0].docName}**, la penale è pari al ${n % 20}% del valore del contratto; il recesso va comunicato per iscritto entro 30 giorni, come indicato nelle fonti citate.`,
    trace: [{ label: '[RETRIEVAL]', value: '5 evidenza/e recuperata/e' }, ...evidence, { label: '[ROUTING]', value: 'llama-server' }],
    citation: citations[0],
    citations,
    contextMeta: { policy: 'standard', historyCount: Math.min(4, n), sourceIds: ['@Archivio_Locale'] },
    timestamp,
    status,
  };
}

function userMessage(n, timestamp) {
  const text = `@Archivio_Locale ${QUESTIONS[n % QUESTIONS.length]} (${n})`;
  return { role: 'user', text, runtimeText: text.replace('@Archivio_Locale ', ''), timestamp };
}

// A conversation of `turns` question-answer pairs; answer numbers start at `first`.
export function conversation(id, turns, { chunks = corpus(), first = 0, updatedAt = Date.now() } = {}) {
  const messages = [];
  for (let t = 0; t < turns; t += 1) {
    const at = updatedAt - (turns - t) * 60000;
    messages.push(userMessage(first + t, at), groundedAnswer(chunks, first + t, at + 1000));
  }
  const last = messages.at(-1);
  return { id, title: `Verifica contratto ${id}`, preview: last ? last.text.slice(0, 100) : '', updatedAt, messages };
}

// `count` small conversations (one short question and a short answer each), a day apart from
// `newest` backwards in steps of a minute.
export function manyConversations(count, { newest = Date.now(), minimal = false } = {}) {
  const list = [];
  for (let i = 0; i < count; i += 1) {
    const updatedAt = newest - i * 60000;
    if (minimal) {
      list.push({ id: `c${i}`, messages: [] });
      continue;
    }
    list.push({
      id: `chat-${updatedAt}-${i.toString(36)}`,
      title: `Pratica ${i}`,
      preview: `Scadenza della pratica ${i}`,
      updatedAt,
      messages: [{ role: 'user', text: `Scadenza della pratica ${i}`, timestamp: updatedAt }],
    });
  }
  return list;
}

// `answers` grounded answers spread over conversations of `perConversation` turns, newest first.
export function answerConversations(answers, perConversation = 10, { newest = Date.now() } = {}) {
  const chunks = corpus();
  const list = [];
  for (let first = 0, i = 0; first < answers; first += perConversation, i += 1) {
    const turns = Math.min(perConversation, answers - first);
    list.push(conversation(`chat-answers-${i}`, turns, { chunks, first, updatedAt: newest - i * DAY }));
  }
  return list;
}

// `answers` grounded answers whose five passages each are distinct from every other passage of
// the profile: 1,600 to 1,800 characters of accented Italian each (typographic apostrophes in
// every other one), in conversations of `perConversation` turns, newest first.
export function distinctAnswerConversations(answers, perConversation = 10, { newest = Date.now(), seed = 11 } = {}) {
  const random = seededRandom(seed);
  const list = [];
  for (let first = 0, i = 0; first < answers; first += perConversation, i += 1) {
    const updatedAt = newest - i * DAY;
    const turns = Math.min(perConversation, answers - first);
    const messages = [];
    for (let t = 0; t < turns; t += 1) {
      const n = first + t;
      const at = updatedAt - (turns - t) * 60000;
      const chunks = [0, 1, 2, 3, 4].map((k) => {
        const length = 1600 + Math.floor(random() * 201);
        const docId = `doc-${String(n % 40).padStart(4, '0')}`;
        return { docId, docName: `contratto-${(n % 40) + 1}.md`, chunkId: `${docId}-chunk-${n * 5 + k + 1}`, text: `Estratto ${n}.${k}: ${documentText(random, length, { twoByte: k % 2 === 0 })}`.slice(0, length) };
      });
      // Five chunks: the answer cites each once, in order.
      messages.push(userMessage(n, at), groundedAnswer(chunks, n, at + 1000));
    }
    const last = messages.at(-1);
    list.push({ id: `chat-answers-${i}`, title: `Verifica contratto chat-answers-${i}`, preview: last.text.slice(0, 100), updatedAt, messages });
  }
  return list;
}

// The passages of a profile's answers, in order: [docId, chunkId, text, highlight] each.
export const passagesOf = (conversations) =>
  conversations.flatMap((c) => c.messages).filter((m) => m.role === 'assistant').flatMap((m) => m.trace.filter((e) => e.snippet).map((e) => [e.snippet.chunkId, e.snippet.text, e.snippet.highlight]));

// `count` stored knowledge sources, all active, as the page stores them.
export function knowledgeSources(count, { now = Date.now() } = {}) {
  return Array.from({ length: count }, (_, i) => ({
    id: `k-${now}-${i.toString(36)}`,
    name: `Cartella ${i}`,
    path: `/srv/archivio/cartella-${i}`,
    scope: 'recursive',
    status: 'ready',
    files: 3,
    active: true,
    updatedAt: now - i,
    lastIndexedAt: now - i,
    errorCode: null,
    sourceToken: `@Cartella_${i}`,
  }));
}

// The characters WebKit counts for a stored value: one byte per character when every character
// fits in Latin-1, else two (the storage keeps the text as 8-bit or as UTF-16).
export function webkitBytes(text) {
  // eslint-disable-next-line no-control-regex
  return /[^\u0000-\u00ff]/.test(text) ? text.length * 2 : text.length;
}
