// Page identifiers: prefix, "-", the time in milliseconds, "-", up to six base-36 characters of
// the fractional part of a random number. Compared as whole texts, never parsed.
export function freshId(prefix, now = Date.now, random = Math.random) {
  const digits = random().toString(36).split('.')[1] || '';
  return `${prefix}-${now()}-${digits.slice(0, 6)}`;
}
