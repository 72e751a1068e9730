// Test doubles shared by the store, bridge and page tests: an in-memory Web Storage, a storage
// that throws on write, a console that records, and a fixed clock and random source.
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
  return { storage, toast: (t) => toasts.push(t), log, now: () => NOW, random: () => 0.123456789, toasts, ...extra };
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
