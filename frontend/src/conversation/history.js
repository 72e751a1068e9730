// The history list's logic, without the DOM: the search over a conversation's texts, the order,
// and the day and time labels written in Italian from the page's clock.
//
// A record's date comes from storage or from an imported file: a value that no date can hold
// (for instance 1e20 milliseconds) gets the fallback labels instead of stopping the list.

export const DATE_FALLBACK = 'Data sconosciuta';
export const TIME_FALLBACK = '--:--';

const dayFormat = new Intl.DateTimeFormat('it-IT', { day: 'numeric', month: 'long' });
const timeFormat = new Intl.DateTimeFormat('it-IT', { hour: '2-digit', minute: '2-digit' });

function validDate(time) {
  const date = new Date(time);
  return Number.isNaN(date.getTime()) ? null : date;
}

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// "Oggi", "Ieri" or "16 dicembre", by the local date of `time` against the local date of `now`.
export function dayLabel(time, now) {
  const date = validDate(time);
  const today = validDate(now);
  if (date === null || today === null) return DATE_FALLBACK;
  if (sameDay(date, today)) return 'Oggi';
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (sameDay(date, yesterday)) return 'Ieri';
  return dayFormat.format(date);
}

// Two-digit local hours and minutes ("09:05").
export function timeLabel(time) {
  const date = validDate(time);
  return date === null ? TIME_FALLBACK : timeFormat.format(date);
}

// The lower-cased text the search looks in: title, preview and every message text, joined by
// blanks. It is made once per record and kept while the record's title, preview, time, message
// count and last message text stay the same (a turn changes the time and the count; an import or
// a restart gives new records), so a keystroke compares instead of joining every text again.
const searchTexts = new WeakMap();

function searchText(conversation) {
  const messages = Array.isArray(conversation.messages) ? conversation.messages : [];
  const count = messages.length;
  const last = count > 0 ? messages[count - 1]?.text : undefined;
  const kept = searchTexts.get(conversation);
  if (
    kept &&
    kept.title === conversation.title &&
    kept.preview === conversation.preview &&
    kept.updatedAt === conversation.updatedAt &&
    kept.count === count &&
    kept.last === last
  ) {
    return kept.text;
  }
  const text = [conversation.title, conversation.preview, ...messages.map((m) => m.text)].join(' ').toLowerCase();
  searchTexts.set(conversation, { title: conversation.title, preview: conversation.preview, updatedAt: conversation.updatedAt, count, last, text });
  return text;
}

// The conversations to list for the search field's `search`: newest first (a stable sort, so
// equal times keep their stored order), those whose texts contain the trimmed, lower-cased query.
export function filterConversations(conversations, search) {
  const query = String(search ?? '').trim().toLowerCase();
  return [...conversations]
    .sort((a, b) => b.updatedAt - a.updatedAt)
    .filter((conversation) => query === '' || searchText(conversation).includes(query));
}

// The list's rows in order: a group header before the first conversation of each run with the
// same day label, then the conversation with its time; at most `limit` conversations, followed,
// when more matched, by `{ hidden }` with the number of those not listed.
export function historyRows(conversations, search, now, limit = Infinity) {
  const matches = filterConversations(conversations, search);
  const rows = [];
  let lastDay = null;
  for (const conversation of matches.slice(0, limit)) {
    const day = dayLabel(conversation.updatedAt, now);
    if (day !== lastDay) rows.push({ group: day });
    lastDay = day;
    rows.push({ conversation, time: timeLabel(conversation.updatedAt) });
  }
  if (matches.length > limit) rows.push({ hidden: matches.length - limit });
  return rows;
}

// The text of the button that lists more of a long history.
export function moreConversationsText(hidden) {
  return `Mostra altre conversazioni · ${hidden} ${hidden === 1 ? 'non mostrata' : 'non mostrate'}`;
}
