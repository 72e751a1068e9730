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
