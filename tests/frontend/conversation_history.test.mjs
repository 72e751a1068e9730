// The history list's logic without the DOM: the search, the order, the day groups and the time,
// and the fallback for a date no clock can write.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dayLabel, filterConversations, historyRows, timeLabel } from '../../frontend/src/conversation/history.js';
import { findHighlight, tokenPieces } from '../../frontend/src/conversation/text.js';

const at = (month, day, hour = 12, minute = 0) => new Date(2026, month, day, hour, minute).getTime();
const NOW = at(11, 18, 10, 30);
const conv = (id, updatedAt, extra = {}) => ({ id, title: id, preview: '', updatedAt, messages: [], ...extra });

test('day labels by the local date against the clock, and two-digit times', () => {
  const cases = [
    [at(11, 18, 0, 0), 'Oggi', '00:00'],
    [at(11, 18, 23, 59), 'Oggi', '23:59'],
    [at(11, 17, 23, 59), 'Ieri', '23:59'],
    [at(11, 17, 0, 1), 'Ieri', '00:01'],
    [at(11, 16, 9, 5), '16 dicembre', '09:05'],
    [at(0, 3, 14, 7), '3 gennaio', '14:07'],
    [new Date(2025, 11, 18, 8, 0).getTime(), '18 dicembre', '08:00'],
    [1e20, 'Data sconosciuta', '--:--'],
    [Number.NaN, 'Data sconosciuta', '--:--'],
  ];
  for (const [time, day, clock] of cases) {
    assert.equal(dayLabel(time, NOW), day, String(time));
    assert.equal(timeLabel(time), clock, String(time));
  }
  assert.equal(dayLabel(at(0, 1), new Date(2026, 0, 2, 8).getTime()), 'Ieri', 'yesterday across the new year is still "Ieri"');
  assert.equal(dayLabel(new Date(2025, 11, 31, 22).getTime(), new Date(2026, 0, 1, 1).getTime()), 'Ieri');
});

test('search: title, preview and every message text, trimmed and case-folded, newest first', () => {
  const list = [
    conv('old', 10, { title: 'Contratti', messages: [{ role: 'user', text: 'ciao' }] }),
    conv('new', 30, { preview: 'Penale di recesso' }),
    conv('mid', 20, { messages: [{ role: 'user', text: 'domanda' }, { role: 'assistant', text: 'La clausola ZEBRA vale 10%.' }] }),
    conv('tie', 20),
  ];
  const ids = (search) => filterConversations(list, search).map((c) => c.id);
  assert.deepEqual(ids(''), ['new', 'mid', 'tie', 'old'], 'equal times keep the stored order');
  assert.deepEqual(ids('   '), ['new', 'mid', 'tie', 'old']);
  assert.deepEqual(ids('  zebra '), ['mid'], 'a word found only in an answer');
  assert.deepEqual(ids('PENALE'), ['new']);
  assert.deepEqual(ids('contratti'), ['old']);
  assert.deepEqual(ids('assente'), []);
  assert.deepEqual(list.map((c) => c.id), ['old', 'new', 'mid', 'tie'], 'the records keep their order');
});

test('rows: a group header before each run of one day; an unwritable date gets the fallback group', () => {
  const list = [conv('a', at(11, 18, 9)), conv('b', at(11, 17, 9)), conv('c', at(11, 18, 8)), conv('d', at(11, 16, 9, 5)), conv('broken', 1e20)];
  const rows = historyRows(list, '', NOW).map((row) => (row.group ? `[${row.group}]` : `${row.conversation.id} ${row.time}`));
  assert.deepEqual(rows, ['[Data sconosciuta]', 'broken --:--', '[Oggi]', 'a 09:00', 'c 08:00', '[Ieri]', 'b 09:00', '[16 dicembre]', 'd 09:05']);
  assert.deepEqual(historyRows(list, 'nessuna', NOW), []);
});

test('a long history: the first matches up to the limit, then a row counting the others', () => {
  const list = Array.from({ length: 250 }, (_, i) => conv(`c${i}`, at(11, 18, 9) - i * 1000, { messages: [{ role: 'user', text: i % 2 ? 'dispari' : 'pari' }] }));
  const rows = historyRows(list, '', NOW, 200);
  assert.deepEqual(rows[0], { group: 'Oggi' });
  assert.equal(rows.filter((row) => row.conversation).length, 200);
  assert.equal(rows[200].conversation.id, 'c199');
  assert.deepEqual(rows.at(-1), { hidden: 50 });
  assert.equal(historyRows(list, 'dispari', NOW, 200).at(-1).conversation.id, 'c249', 'fewer matches than the limit: no count row');
  assert.deepEqual(historyRows(list.slice(0, 201), '', NOW, 200).at(-1), { hidden: 1 });
  assert.equal(historyRows(list, '', NOW).length, 251, 'without a limit every match is listed');
});

test('the search follows changes of the records: a message appended, a title, a preview, another record', () => {
  const list = Array.from({ length: 5 }, (_, i) => conv(`c${i}`, 100 - i, { messages: [{ role: 'user', text: 'testo' }] }));
  const ids = (search) => filterConversations(list, search).map((c) => c.id);
  assert.deepEqual(ids('zebra'), []);
  list[3].messages.push({ role: 'assistant', text: 'La clausola ZEBRA' });
  assert.deepEqual(ids('zebra'), ['c3']);
  list[4].title = 'Zebra bis';
  assert.deepEqual(ids('zebra'), ['c3', 'c4']);
  list[1].preview = 'zebra nella anteprima';
  assert.deepEqual(ids('zebra'), ['c1', 'c3', 'c4']);
  list[3] = { ...list[3], messages: [{ role: 'user', text: 'altro' }] };
  assert.deepEqual(ids('zebra'), ['c1', 'c4'], 'a record replaced by another is searched afresh');
  list[0].messages[0].text = 'zebra scritta dopo';
  list[0].updatedAt = 101;
  assert.deepEqual(ids('zebra'), ['c0', 'c1', 'c4'], 'a message changed by a turn, which also moves the time');
});

test('user tokens: "/", "@" and "#" words at the start or after white space, known or not', () => {
  const cases = [
    ['/strict domanda #json', [['/strict', 'cmd'], [' domanda '], ['#json', 'tag']]],
    ['vedi @Contratti_2024, poi', [['vedi '], ['@Contratti_2024', 'src'], [', poi']]],
    ['a/b mail@x.it #', [['a/b mail@x.it #']]],
    ['riga\n/verifica\t#tabella', [['riga\n'], ['/verifica', 'cmd'], ['\t'], ['#tabella', 'tag']]],
    ['#sconosciuto', [['#sconosciuto', 'tag']]],
    ['', []],
  ];
  for (const [text, expected] of cases) {
    const pieces = tokenPieces(text);
    assert.deepEqual(pieces.map((p) => (p.kind ? [p.text, p.kind] : [p.text])), expected, JSON.stringify(text));
    assert.equal(pieces.map((p) => p.text).join(''), text);
  }
});

test('the highlight: first match compared lower-cased, the document keeps its own case', () => {
  const text = 'Articolo 3.\nLa PENALE è del 10%. La penale vale due volte.';
  assert.deepEqual(findHighlight(text, 'penale è'), { before: 'Articolo 3.\nLa ', match: 'PENALE è', after: ' del 10%. La penale vale due volte.' });
  const cases = [
    ['İstanbul: la PENALE è dovuta', 'penale', 'PENALE', 'a letter that lower-cases longer before the match'],
    ['Codice İSTAT 12', 'istat', null, 'a dotted İ lower-cases to two units: "i̇stat" is not "istat"'],
    ['Codice İSTAT 12', 'İstat', 'İSTAT', 'the same dotted İ in the highlight'],
    ['ΟΔΟΣ 5', 'οδοσ', 'ΟΔΟΣ', 'a final capital sigma, lower-cased letter by letter on both sides'],
    ['emoji 😀 PENALE', 'penale', 'PENALE', 'a character of two units before the match'],
  ];
  for (const [full, wanted, match, why] of cases) {
    const found = findHighlight(full, wanted);
    assert.equal(found && found.match, match, why);
    if (found) assert.equal(found.before + found.match + found.after, full);
  }
  assert.equal(findHighlight(text, 'assente'), null);
  assert.equal(findHighlight(text, ''), null);
  assert.equal(findHighlight(text, undefined), null);
});
