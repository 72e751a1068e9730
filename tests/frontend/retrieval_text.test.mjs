// Text forms of the Document Store: the stored text, the search form, the chunks and the path
// hash behind document ids.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chunkText, fnv1aBase36, normalizeDocumentText, normalizeForSearch } from '../../frontend/src/retrieval/index.js';
import { chunkNormalizedText } from '../../frontend/src/retrieval/text.js';
import { documentText, seededRandom } from './retrieval_corpus.mjs';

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

// The chunking as first written, string by string: the chunks must be the same texts.
function referenceChunks(normalized) {
  if (!normalized) return [];
  const chunks = [];
  let current = '';
  const close = () => {
    const done = current.trim();
    if (done) chunks.push(done);
    current = '';
  };
  for (const raw of normalized.split(/\n{2,}/)) {
    const text = raw.trim();
    if (!text) continue;
    if (text.length > 1800) {
      close();
      for (let start = 0; ; start += 1600) {
        const window = text.slice(start, start + 1800).trim();
        if (window) chunks.push(window);
        if (start + 1800 >= text.length) break;
      }
      continue;
    }
    const joined = current ? `${current}\n\n${text}` : text;
    if (joined.length <= 1800) {
      current = joined;
      continue;
    }
    const tail = (current.length > 200 ? current.slice(-200) : current).trim();
    close();
    current = tail ? `${tail}\n\n${text}` : text;
  }
  close();
  return chunks;
}

test('the chunks, taken as parts of the text where they are runs of it, are those of the chunking written string by string', () => {
  const words = (n, letter) => Array.from({ length: n }, (_, i) => `${letter}${i}`).join(' ');
  const rows = [
    { why: 'paragraphs one blank line apart', text: `${words(300, 'a')}\n\n${words(300, 'b')}\n\n${words(300, 'c')}` },
    { why: 'paragraphs further apart', text: `${words(200, 'a')}\n\n\n\n${words(100, 'b')}\n\n${words(100, 'c')}` },
    { why: 'blank lines holding blanks between paragraphs', text: `${words(250, 'a')}\n \n\n${words(250, 'b')}` },
    { why: 'a paragraph longer than a chunk, cut into windows', text: `${words(1200, 'w')}\n\n${words(20, 'z')}` },
    { why: 'windows beginning with a blank', text: 'x'.repeat(1599) + ' ' + 'y'.repeat(3000) },
    { why: 'the same paragraph twice', text: `${words(400, 'r')}\n\n${words(400, 'r')}` },
    { why: 'many paragraphs far apart', text: Array.from({ length: 40 }, (_, i) => words(150, `p${i}x`)).join('\n\n\n') },
    { why: 'a run of blank lines longer than a chunk', text: `${words(300, 'a')}${'\n'.repeat(5000)}${words(300, 'b')}` },
    { why: 'short lines in a paragraph', text: Array.from({ length: 300 }, (_, i) => `riga ${i}`).join('\n') },
    { why: 'one short paragraph', text: 'breve' },
  ];
  const random = seededRandom(44);
  for (let i = 0; i < 20; i += 1) rows.push({ why: `generated document ${i}`, text: documentText(random, 2000 + Math.floor(random() * 30000)) });
  for (const { why, text } of rows) {
    const normalized = normalizeDocumentText(text);
    assert.deepEqual(chunkNormalizedText(normalized), referenceChunks(normalized), why);
  }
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
