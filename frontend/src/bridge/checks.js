// Pure checks of the native bridge: the operating-system word, argument checks and the check of
// the recovery reply.

// Lower-cased platform text; "mac", "win" or "linux" when it contains one of them; "unknown" when
// empty.
export function osWord(platformText) {
  const lower = String(platformText ?? '').toLowerCase();
  if (lower.includes('mac')) return 'mac';
  if (lower.includes('win')) return 'win';
  if (lower.includes('linux')) return 'linux';
  return lower === '' ? 'unknown' : lower;
}

export function isNonBlankText(value) {
  return typeof value === 'string' && value.trim() !== '';
}

// A knowledge source id: not blank after trimming and at most 256 UTF-16 code units.
export function isValidSourceId(value) {
  return isNonBlankText(value) && value.length <= 256;
}

const ORIGINAL_STATUSES = new Set(['present', 'missing', 'unavailable']);

function isUsableRecord(record, sourceId, missingTextsOnly) {
  if (record === null || typeof record !== 'object' || Array.isArray(record)) return false;
  if (record.sourceId !== sourceId) return false;
  for (const key of ['documentId', 'originalPath', 'cachedTextPath']) {
    if (typeof record[key] !== 'string' || record[key] === '') return false;
  }
  if (!ORIGINAL_STATUSES.has(record.originalStatus)) return false;
  const usable = isNonBlankText(record.text) && (record.cacheError === null || record.cacheError === undefined);
  const failed = record.text === null && isNonBlankText(record.cacheError);
  const unread = missingTextsOnly && record.originalStatus !== 'missing' && record.text === null && record.cacheError === null;
  return usable || failed || unread;
}

// Throws on the first record that breaks a rule; no partial list is returned. For a reply asked
// with `missingTextsOnly`, a record whose original is not missing may also carry neither a text
// nor a cache failure (both null): its cache was not read.
export function checkRecoveryReply(reply, sourceId, { missingTextsOnly = false } = {}) {
  if (!Array.isArray(reply)) throw new Error('Risposta recupero DOCX non valida');
  for (const record of reply) {
    if (!isUsableRecord(record, sourceId, missingTextsOnly === true)) throw new Error('Record recupero DOCX incoerente');
  }
  return reply;
}
