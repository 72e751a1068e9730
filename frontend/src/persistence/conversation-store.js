// The conversations in the page origin's IndexedDB: one record per conversation, keyed by its
// id, and the index: the headers of all of them in the working copy's order, one value. The other
// keys of the page stay in its local storage (stores.js).
//
// A record is the conversation as the working copy holds it, every excerpt with its passage and
// the part to mark, every citation with its part to mark: a stored answer is its own evidence.
// Its header is the same without its answers' traces and citations. list() reads the index alone
// (one value reads far faster than thousands of records), so a long history opens without
// reading its evidence; complete(conversation) reads one conversation's evidence into the working
// copy, as the views do before they draw it and the export before it writes it (completeAll, for
// the whole history).
//
// save(list) writes, in one transaction, only the conversations that changed since the last save
// that completed (and the index, and the removal of those no longer listed); it resolves true only
// once that transaction fired `complete`, the point from which a write survives the end of the
// application. A refused write (quota, a closed connection, an aborted transaction) resolves
// false after the save failure notice; what was saved before stays, and the next save writes
// every change not yet saved.
//
// The first list() takes over the history an earlier page kept under the local-storage key
// "velt-chat-conversations-v1" (whole or with its excerpts reduced to their chunk): its
// conversations are written with the same one-transaction save, marked as taken over, and the key
// is removed only after that transaction completed. A copy that did not complete is made again
// at the next start; a conversation already in the database keeps its record. A key that cannot
// be parsed is left as it is. A database that cannot be opened gives an empty history, one
// notice, and nothing written anywhere.
//
// Collaborators: indexedDB (an IDBFactory; absent: no database), storage (the local storage,
// getItem/removeItem), toast(text), log (console-like: error), now(), random().
import { wrap } from 'idb';
import { freshId } from './ids.js';
import { normalizeConversation } from './records.js';

const DATABASE = Object.freeze({ name: 'velt-chat', version: 1, conversations: 'conversations', meta: 'meta' });
const LEGACY_KEY = 'velt-chat-conversations-v1';
const UNAVAILABLE_NOTICE = 'Cronologia non disponibile: archivio locale non accessibile';
const INDEX = 'index';
const TAKEN_OVER = 'legacyCopied';

const TEXTS = Object.freeze({
  readError: 'Errore lettura conversazioni:',
  saveError: 'Errore salvataggio conversazioni:',
  saveNotice: 'Errore di salvataggio locale',
  openError: 'Errore apertura archivio conversazioni:',
});

// Opens the database, creating its two stores on first use. A request blocked by another
// connection of an older version fails at once; should it open later, that connection is closed.
function openDatabase(factory) {
  return new Promise((resolve, reject) => {
    const request = factory.open(DATABASE.name, DATABASE.version);
    let blocked = false;
    request.addEventListener('upgradeneeded', () => {
      const db = request.result;
      if (!db.objectStoreNames.contains(DATABASE.conversations)) db.createObjectStore(DATABASE.conversations, { keyPath: 'id' });
      if (!db.objectStoreNames.contains(DATABASE.meta)) db.createObjectStore(DATABASE.meta);
    });
    request.addEventListener('blocked', () => {
      blocked = true;
      reject(new DOMException('database blocked by another connection', 'InvalidStateError'));
    });
    wrap(request).then((db) => {
      if (blocked) db.close();
      else resolve(db);
    }, reject);
  });
}

// What decides that a conversation changed since it was written: the record itself, its last
// message, and the fields a change of the page always touches.
function fingerprint(conversation) {
  const messages = Array.isArray(conversation.messages) ? conversation.messages : [];
  const last = messages.at(-1);
  return {
    record: conversation,
    last,
    key: `${conversation.updatedAt}\u0000${messages.length}\u0000${conversation.title}\u0000${conversation.preview}\u0000${last?.status}\u0000${String(last?.text ?? '').length}`,
  };
}

// The header of a conversation: its answers without their traces and citations (what only the
// drawn or exported conversation needs); `hasEvidence` tells whether anything was left out.
function headerOf(conversation) {
  let hasEvidence = false;
  const messages = (Array.isArray(conversation.messages) ? conversation.messages : []).map((message) => {
    if (message?.role !== 'assistant') return message;
    const some = (list) => Array.isArray(list) && list.length > 0;
    if (some(message.trace) || some(message.citations) || (message.citation !== null && message.citation !== undefined)) hasEvidence = true;
    return { ...message, trace: [], citations: [], citation: null };
  });
  return { ...conversation, messages, hasEvidence };
}

// Puts the evidence of `full` (a normalised record) into the same messages of `conversation`.
function takeEvidence(conversation, full) {
  full.messages.forEach((message, i) => {
    const mine = conversation.messages[i];
    if (message.role !== 'assistant' || mine?.role !== 'assistant') return;
    mine.trace = message.trace;
    mine.citations = message.citations;
    mine.citation = message.citation;
  });
}

const sameFingerprint = (a, b) => a !== undefined && a.record === b.record && a.last === b.last && a.key === b.key;
const sameOrder = (a, b) => a !== null && a.length === b.length && a.every((id, i) => id === b[i]);

function readLegacy(storage, log) {
  let raw;
  try {
    raw = storage.getItem(LEGACY_KEY);
  } catch (error) {
    log.error(TEXTS.readError, error);
    return { present: false };
  }
  if (raw === null || raw === undefined) return { present: false };
  if (raw === '') return { present: true, list: [] };
  try {
    const value = JSON.parse(raw);
    return { present: true, list: Array.isArray(value) ? value : [] };
  } catch (error) {
    log.error(TEXTS.readError, error);
    return { present: true, list: null };
  }
}

export function createConversationStore(deps) {
  const storage = deps.storage;
  const toast = deps.toast || (() => {});
  const log = deps.log || console;
  const ctx = { now: deps.now || Date.now, random: deps.random || Math.random };
  let connection = null;
  // What the database holds, as far as completed transactions tell: id → fingerprint, the header
  // the index holds, and the index's order.
  const written = new Map();
  const headers = new Map();
  let writtenOrder = null;
  // The earlier page's key is removed once a save that marks the copy as made has completed.
  let legacyPending = false;
  // The conversations of the working copy read from their headers, whose evidence is not read yet.
  const partial = new WeakSet();

  async function database() {
    if (connection === null) {
      if (!deps.indexedDB) throw new DOMException('IndexedDB is not available', 'NotSupportedError');
      connection = openDatabase(deps.indexedDB).then((db) => {
        // Another page asking for a newer version, or the engine closing the connection: the
        // next save opens it again.
        db.onversionchange = () => {
          db.close();
          connection = null;
        };
        db.onclose = () => {
          connection = null;
        };
        return db;
      });
      connection.catch(() => {
        connection = null;
      });
    }
    return connection;
  }

  function removeLegacyKey() {
    try {
      storage.removeItem(LEGACY_KEY);
    } catch (error) {
      log.error(TEXTS.saveError, error);
    }
  }

  // Writes the changes of `list` since the last completed save in one transaction; resolves once
  // it completed, rejects when it was refused.
  async function write(db, list) {
    const marks = legacyPending;
    const order = list.map((c) => c.id);
    const changed = [];
    for (const conversation of list) {
      const print = fingerprint(conversation);
      if (!sameFingerprint(written.get(conversation.id), print)) changed.push([conversation, print]);
    }
    const listed = new Set(order);
    const removed = [...written.keys()].filter((id) => !listed.has(id));
    const orderChanged = !sameOrder(writtenOrder, order);
    if (changed.length === 0 && removed.length === 0 && !orderChanged && !marks) return;
    // A record is written whole: the evidence of a conversation read from its header comes first.
    await readEvidence(changed.map(([conversation]) => conversation));

    const made = new Map(changed.map(([conversation]) => [conversation.id, headerOf(conversation)]));
    const indexChanged = changed.length > 0 || removed.length > 0 || orderChanged;

    const tx = db.transaction([DATABASE.conversations, DATABASE.meta], 'readwrite');
    const done = tx.done;
    // Each request's own failure is the transaction's: it is reported through `done` alone.
    const quiet = (request) => request.catch(() => {});
    try {
      const records = tx.objectStore(DATABASE.conversations);
      if (list.length === 0) quiet(records.clear());
      else for (const id of removed) quiet(records.delete(id));
      for (const [conversation] of changed) quiet(records.put(conversation));
      const meta = tx.objectStore(DATABASE.meta);
      if (indexChanged) quiet(meta.put(order.map((id) => made.get(id) ?? headers.get(id)), INDEX));
      if (marks) quiet(meta.put(true, TAKEN_OVER));
    } catch (error) {
      // A put refused at once (a record that cannot be cloned, the quota): nothing of this
      // transaction is kept.
      done.catch(() => {});
      try {
        tx.abort();
      } catch {
        // already finished
      }
      throw error;
    }
    await done;
    for (const id of removed) {
      written.delete(id);
      headers.delete(id);
    }
    for (const [conversation, print] of changed) {
      written.set(conversation.id, print);
      headers.set(conversation.id, made.get(conversation.id));
    }
    writtenOrder = order;
    if (marks) {
      legacyPending = false;
      removeLegacyKey();
    }
  }

  async function attempt(list) {
    try {
      const db = await database();
      await write(db, list);
      return true;
    } catch (error) {
      log.error(TEXTS.saveError, error);
      toast(TEXTS.saveNotice);
      if (error && error.name === 'InvalidStateError') connection = null;
      return false;
    }
  }

  // Saves run one after another in call order, each against what the one before it left, so
  // every change is written by the first save that completes after it.
  let queue = Promise.resolve();
  function save(list) {
    const run = queue.then(() => attempt(list));
    queue = run;
    return run;
  }

  // The database's conversations in their stored order, normalised from the index's headers.
  async function readDatabase(db) {
    const tx = db.transaction(DATABASE.meta, 'readonly');
    const [index, copied] = await Promise.all([tx.objectStore(DATABASE.meta).get(INDEX), tx.objectStore(DATABASE.meta).get(TAKEN_OVER), tx.done]);
    const list = [];
    const seen = new Set();
    for (const header of Array.isArray(index) ? index : []) {
      const conversation = normalizeConversation(header, ctx);
      if (conversation === null || conversation.id !== header?.id || seen.has(conversation.id)) continue;
      seen.add(conversation.id);
      list.push(conversation);
      if (header.hasEvidence !== false) partial.add(conversation);
      written.set(conversation.id, fingerprint(conversation));
      headers.set(conversation.id, header);
    }
    writtenOrder = list.map((c) => c.id);
    return { list, copied: copied === true };
  }

  async function list() {
    let db;
    try {
      db = await database();
    } catch (error) {
      log.error(TEXTS.openError, error);
      toast(UNAVAILABLE_NOTICE);
      return [];
    }
    let stored;
    try {
      stored = await readDatabase(db);
    } catch (error) {
      log.error(TEXTS.readError, error);
      return [];
    }
    const legacy = readLegacy(storage, log);
    if (!legacy.present) return stored.list;
    if (stored.copied) {
      // The copy was made; only the removal of the key was lost.
      removeLegacyKey();
      return stored.list;
    }
    if (legacy.list === null) return stored.list;
    // A conversation the database already holds keeps its record; an id the key holds twice
    // (never written so by the page) gets a fresh one, as an import would give it.
    const inDatabase = new Set(stored.list.map((c) => c.id));
    const held = new Set(inDatabase);
    const taken = [];
    for (const item of legacy.list) {
      const conversation = normalizeConversation(item, ctx);
      if (conversation === null || inDatabase.has(conversation.id)) continue;
      while (held.has(conversation.id)) conversation.id = freshId('chat', ctx.now, ctx.random);
      held.add(conversation.id);
      taken.push(conversation);
    }
    const merged = [...stored.list, ...taken];
    legacyPending = true;
    await save(merged);
    return merged;
  }

  // Reads the evidence of those of `conversations` read from their headers into them; rejects
  // when the records cannot be read.
  async function readEvidence(conversations) {
    const missing = conversations.filter((c) => partial.has(c));
    if (missing.length === 0) return;
    const db = await database();
    const tx = db.transaction(DATABASE.conversations, 'readonly');
    const store = tx.objectStore(DATABASE.conversations);
    const records = await Promise.all([...missing.map((c) => store.get(c.id)), tx.done]);
    missing.forEach((conversation, i) => {
      const full = records[i] ? normalizeConversation(records[i], ctx) : null;
      if (full) takeEvidence(conversation, full);
      partial.delete(conversation);
    });
  }

  // The same for the views and the export: a conversation whose record cannot be read keeps what
  // its header gave (logged).
  async function completeAll(conversations) {
    try {
      await readEvidence(conversations);
    } catch (error) {
      log.error(TEXTS.readError, error);
    }
  }

  return {
    list,
    save,
    isComplete: (conversation) => !partial.has(conversation),
    complete: (conversation) => completeAll([conversation]),
    completeAll,
  };
}
