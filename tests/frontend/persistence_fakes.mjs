// Test doubles shared by the store, bridge and page tests: an in-memory Web Storage, a storage
// that throws on write, an in-memory IndexedDB, a console that records, and a fixed clock and
// random source.
import { createRequire } from 'node:module';
export class MemoryStorage {
  constructor(entries = {}) {
    this.map = new Map(Object.entries(entries));
    this.writes = [];
  }
  getItem(key) {
    return this.map.has(key) ? this.map.get(key) : null;
  }
  setItem(key, value) {
    this.writes.push(key);
    this.map.set(key, String(value));
  }
  removeItem(key) {
    this.map.delete(key);
  }
}

export class ThrowingStorage extends MemoryStorage {
  setItem(key) {
    this.writes.push(key);
    throw new DOMException('quota exceeded', 'QuotaExceededError');
  }
}

export function recordingLog() {
  const lines = [];
  return { lines, error: (...args) => lines.push(args), warn: (...args) => lines.push(args) };
}

export const NOW = 1_700_000_000_000;

export function fixedDeps(storage, extra = {}) {
  const toasts = [];
  const log = recordingLog();
  return { storage, indexedDB: freshDatabase(), toast: (t) => toasts.push(t), log, now: () => NOW, random: () => 0.123456789, toasts, ...extra };
}

// The page's storage as WebKitGTK keeps it: one quota of 5 MiB per origin over every key and
// value, a text counted one byte per character when all its characters fit in Latin-1 and two
// otherwise; a write over the quota throws QuotaExceededError and leaves the old value.
export const WEBKIT_QUOTA = 5 * 1024 * 1024;

export const webkitSize = (text) => (/[^\u0000-\u00ff]/.test(text) ? text.length * 2 : text.length);

export class QuotaStorage extends MemoryStorage {
  constructor(entries = {}, quota = WEBKIT_QUOTA) {
    super(entries);
    this.quota = quota;
  }
  used() {
    let bytes = 0;
    for (const [key, value] of this.map) bytes += webkitSize(key) + webkitSize(value);
    return bytes;
  }
  setItem(key, value) {
    this.writes.push(key);
    const text = String(value);
    const old = this.map.has(key) ? webkitSize(key) + webkitSize(this.map.get(key)) : 0;
    if (this.used() - old + webkitSize(key) + webkitSize(text) > this.quota) {
      throw new DOMException('quota exceeded', 'QuotaExceededError');
    }
    this.map.set(key, text);
  }
}

// An in-memory IndexedDB (fake-indexeddb): `freshDatabase()` gives a factory of its own, empty;
// the globals the `idb` wrapper checks its values against are installed once.
const requireFrontend = createRequire(new URL('../../frontend/package.json', import.meta.url));
requireFrontend('fake-indexeddb/auto');
const { IDBFactory } = requireFrontend('fake-indexeddb');

export const freshDatabase = () => new IDBFactory();

function request(r) {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

// The conversations the page's database holds, in their stored order (what a restart reads
// before normalising), and its meta entries; [] and {} when the database was never created.
export async function storedRecords(factory) {
  const names = (await factory.databases()).map((d) => d.name);
  if (!names.includes('velt-chat')) return { conversations: [], meta: {} };
  const db = await request(factory.open('velt-chat'));
  try {
    const tx = db.transaction(['conversations', 'meta'], 'readonly');
    const records = await request(tx.objectStore('conversations').getAll());
    const keys = await request(tx.objectStore('meta').getAllKeys());
    const values = await request(tx.objectStore('meta').getAll());
    const meta = Object.fromEntries(keys.map((k, i) => [k, values[i]]));
    const byId = new Map(records.map((r) => [r.id, r]));
    const order = Array.isArray(meta.index) ? meta.index.map((header) => header.id).filter((id) => byId.has(id)) : [];
    const rest = records.filter((r) => !order.includes(r.id));
    return { conversations: [...order.map((id) => byId.get(id)), ...rest], meta };
  } finally {
    db.close();
  }
}

export const storedConversations = async (factory) => (await storedRecords(factory)).conversations;
