// Text forms of the Document Store: the stored text, the search form, the chunks and the path
// hash behind document ids.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chunkText, fnv1aBase36, normalizeDocumentText, normalizeForSearch } from '../../frontend/src/retrieval/index.js';

test('the stored text has LF line ends, no blanks before them, and no outer white space', () => {
  const cases = [
    ['a\r\nb\rc\n', 'a\nb\nc'],
    ['riga  \t\nseconda \r\nterza', 'riga\nseconda\nterza'],
    ['  \n\n testo \n\n  ', 'testo'],
    ['nbsp\u00a0\nresta', 'nbsp\u00a0\nresta'],
    [' \t \r\n ', ''],
  ];
  for (const [input, expected] of cases) assert.equal(normalizeDocumentText(input), expected, JSON.stringify(input));
});

test('the search form drops accents, folds case and keeps only a-z0-9 words', () => {
  const cases = [
    ['Città  PENALE—10%  ﬁne  İstanbul ß', 'citta penale 10 ne istanbul'],
    ['perché È già', 'perche e gia'],
    ["  dell’articolo, l'attività!  ", 'dell articolo l attivita'],
    ['÷×¿', ''],
  ];
  for (const [input, expected] of cases) assert.equal(normalizeForSearch(input), expected, input);
});

function paragraph(length, letter = 'a') {
  return letter.repeat(length);
}

test('chunks join paragraphs up to 1,800 characters and overlap by the last 200', () => {
  const a = paragraph(1000, 'a');
  const b = paragraph(1000, 'b');
  const long = Array.from({ length: 4000 }, (_, i) => String.fromCharCode(97 + (i % 26))).join('');
  const cases = [
    { name: 'one paragraph of 1,000', text: a, expected: [a] },
    { name: 'two of 1,000', text: `${a}\n\n${b}`, expected: [a, `${'a'.repeat(200)}\n\n${b}`] },
    { name: 'exactly 1,800 is one chunk', text: paragraph(1800), expected: [paragraph(1800)] },
    {
      name: 'two that join to exactly 1,800',
      text: `${paragraph(899)}\n\n${paragraph(899, 'b')}`,
      expected: [`${paragraph(899)}\n\n${paragraph(899, 'b')}`],
    },
    { name: '1,801 is cut into windows', text: paragraph(1801), expected: [paragraph(1800), paragraph(201)] },
    {
      name: '4,000 gives 0-1,800, 1,600-3,400, 3,200-4,000',
      text: long,
      expected: [long.slice(0, 1800), long.slice(1600, 3400), long.slice(3200)],
    },
    {
      name: 'a long paragraph carries nothing over',
      text: `corto\n\n${long}\n\nfine`,
      expected: ['corto', long.slice(0, 1800), long.slice(1600, 3400), long.slice(3200), 'fine'],
    },
    { name: 'CRLF and CR split paragraphs', text: 'uno\r\n\r\ndue\r\rtre', expected: ['uno\n\ndue\n\ntre'] },
    { name: 'trailing blanks before line ends go', text: 'uno  \n\t\n due ', expected: ['uno\n\ndue'] },
    { name: 'a single line feed stays inside a paragraph', text: 'uno\ndue', expected: ['uno\ndue'] },
    { name: 'white space only', text: ' \r\n\t \n ', expected: [] },
    { name: 'empty', text: '', expected: [] },
  ];
  for (const { name, text, expected } of cases) assert.deepEqual(chunkText(text), expected, name);
});

test('the overlap tail is trimmed and the longest chunk is 2,002 characters', () => {
  // The last 200 characters of the first chunk begin with a blank, which the tail drops.
  const first = `${paragraph(1410)} ${paragraph(188, 'b')}\n\n${paragraph(9, 'y')}`;
  const chunks = chunkText(`${first}\n\n${paragraph(1800, 'z')}`);
  assert.deepEqual(chunks, [first, `${paragraph(188, 'b')}\n\n${paragraph(9, 'y')}\n\n${paragraph(1800, 'z')}`]);
  const widest = chunkText(`${paragraph(1700)}\n\n${paragraph(1800, 'b')}`);
  assert.deepEqual(widest.map((c) => c.length), [1700, 2002]);
  assert.equal(widest[1], `${paragraph(200)}\n\n${paragraph(1800, 'b')}`);
});

test('the path hash is FNV-1a over UTF-16 code units in base 36', () => {
  const vectors = [
    ['', 'ztntfp'],
    ['a.txt', '1r6wq2i'],
    ['sub/b.md', '1rburmf'],
    ['città.txt', 'mp9l2t'],
    ['😀.txt', 'bjspym'],
    ['nota-102256.txt', '15pqo6k'],
    ['nota-1089480.txt', '15pqo6k'],
  ];
  for (const [input, expected] of vectors) assert.equal(fnv1aBase36(input), expected, input);
});
