// A stored answer is its own evidence (jsdom page, in-memory IndexedDB): whatever happens to the
// cited folder, after a restart the answer's excerpts show the passages it was given, its
// citations mark the parts it was given, and an export carries both.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { STORAGE_KEYS } from '../../frontend/src/persistence/stores.js';
import { freshDatabase, MemoryStorage } from './persistence_fakes.mjs';
import { contentEvent, liveBody } from './runtime_support.mjs';
import { until } from './page_dom.mjs';
import { featurePage } from './feature_page.mjs';

const SOURCE = { id: 'k-1', name: 'Contratti', path: '/d', active: true, status: 'ready', files: 1, scope: 'recursive', sourceToken: '@Contratti' };
const CLAUSE = 'Clausola penale: in caso di recesso anticipato il fornitore versa una penale pari al 10% del canone annuo, entro trenta giorni dalla comunicazione scritta.';
// A contract whose penalty clause comes after three chunks of preamble.
const preamble = (from, count) => Array.from({ length: count }, (_, i) => `premessa ${from + i} ${'testo di premessa '.repeat(4).trim()}`);
const contract = (paragraphs) => ({ name: 'contratto.txt', path: '/d/contratto.txt', relativePath: 'contratto.txt', text: paragraphs.join('\n\n') });
const CONTRACT = contract([...preamble(1, 70), CLAUSE, ...preamble(71, 5)]);
// The same file with a paragraph added at the top: every chunk after it moves.
const EDITED = contract([`Nota introduttiva. ${'aggiunta in testa al file '.repeat(40).trim()}`, ...preamble(1, 70), CLAUSE, ...preamble(71, 5)]);
// Paragraphs separated by two blank lines; the chunks join them with one.
const LONG_PARAGRAPH = `${'Il verbale di consegna descrive lo stato dei locali '.repeat(6).trim()} e la penale di ritardo si applica dal giorno successivo. ${'Le parti firmano il verbale in duplice copia '.repeat(6).trim()}`;
const SPACED = { name: 'verbale.txt', path: '/d/verbale.txt', relativePath: 'verbale.txt', text: ['Verbale di consegna.', LONG_PARAGRAPH, 'Firme delle parti.'].join('\n\n\n') };
const QUESTION = 'Quanto vale la penale @Contratti?';

// The page over `storage` and `database` with the real chat, conversation and history features;
// `documents` are the folder's files, indexed before the boot (none: the folder was removed).
async function startPage({ storage, database, documents }) {
  const completions = ({ signal }) => {
    const body = liveBody(signal);
    body.push(contentEvent('Secondo **contratto.txt** la penale è del 10%.'));
    body.push('data: [DONE]\n\n');
    body.end();
    return new Response(body.stream, { status: 200, headers: { 'Content-Type': 'text/event-stream' } });
  };
  const page = await featurePage({ storage, indexedDB: database, documents, source: SOURCE, completions });
  return { ...page, history: page.features.history };
}

// Sends `text` and waits for the stored answer; gives the answer as the turn made it.
async function groundedTurn(page, text = QUESTION) {
  const { ctx, win } = page;
  const send = win.document.getElementById('send');
  win.document.getElementById('composer').value = text;
  send.click();
  await until(() => send.textContent === '↑' && ctx.state.conversations[0]?.messages.length === 2, 'the end of the turn');
  const answer = structuredClone(ctx.state.conversations[0].messages[1]);
  assert.ok(answer.trace.some((e) => e.snippet), 'the answer is grounded');
  return answer;
}

const excerptsOf = (answer) => answer.trace.filter((e) => e.snippet).map((e) => e.snippet.text);
// The passages the open conversation's excerpts show, the text before the link.
const shownExcerpts = (page) =>
  [...page.win.document.querySelectorAll('#conversation .snippet-content')].map((node) => node.firstChild?.nodeType === 3 ? node.firstChild.nodeValue : '');

// Opens the first citation of the open conversation; gives the marked text (null: no mark).
async function markedByCitation(page) {
  const button = page.win.document.querySelector('#conversation button.citation');
  assert.ok(button, 'the citation opens the Document Viewer');
  button.dispatchEvent(new page.win.MouseEvent('click', { bubbles: true }));
  await until(() => page.ctx.el.docViewer.hidden === false, 'the Document Viewer');
  return page.ctx.el.dvBody.querySelector('mark')?.textContent ?? null;
}

const fromAnotherMachine = {
  exportedAt: '2026-01-05T09:00:00.000Z',
  app: 'Chat locale — Velt',
  version: 2,
  conversation: {
    id: 'chat-remote',
    title: 'Dal portatile',
    preview: 'Penale',
    updatedAt: 1_700_000_000_500,
    messages: [
      { role: 'user', text: 'Penale?', timestamp: 1, runtimeText: 'Penale?' },
      {
        role: 'assistant', text: 'Il 10%.', timestamp: 2, status: 'complete',
        trace: [{ label: '[RETRIEVAL]', value: '1 evidenza/e recuperata/e' }, { snippet: { docId: 'doc-altrove', chunkId: 'doc-altrove-chunk-4', docName: 'lontano.txt', page: null, text: 'Testo del contratto sul portatile: penale del 10%.', highlight: 'penale del 10%' } }],
        citations: [{ label: 'lontano.txt', docName: 'lontano.txt', docId: 'doc-altrove', chunkId: 'doc-altrove-chunk-4', page: null, highlight: 'penale del 10%' }],
        citation: null, contextMeta: null,
      },
    ],
  },
};

test('the stored answer after a restart: its own passages and marks, whatever the folder did', async (t) => {
  const rows = [
    { name: 'a turn, then a restart', before: [CONTRACT], after: [CONTRACT], marks: true },
    { name: 'the cited file edited (a paragraph added at the top)', before: [CONTRACT], after: [EDITED], marks: true },
    { name: 'the folder removed', before: [CONTRACT], after: [], marks: false },
    { name: 'a file whose paragraphs are separated by two blank lines', before: [SPACED], after: [SPACED], marks: true, question: 'Da quando si applica la penale di ritardo @Contratti?' },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const storage = new MemoryStorage({ [STORAGE_KEYS.knowledge]: JSON.stringify([SOURCE]) });
      const database = freshDatabase();
      const first = await startPage({ storage, database, documents: row.before });
      const answer = await groundedTurn(first, row.question);
      const highlight = answer.citations[0].highlight;
      assert.notEqual(highlight, '');

      const again = await startPage({ storage, database, documents: row.after });
      await until(() => shownExcerpts(again).length === excerptsOf(answer).length, 'the excerpts after the restart');
      assert.deepEqual(shownExcerpts(again), excerptsOf(answer));
      const stored = again.ctx.state.conversations[0].messages[1];
      assert.deepEqual(stored.trace.filter((e) => e.snippet).map((e) => e.snippet.highlight), answer.trace.filter((e) => e.snippet).map((e) => e.snippet.highlight));
      assert.deepEqual(stored.citations.map((c) => c.highlight), answer.citations.map((c) => c.highlight));
      if (row.marks) assert.equal(await markedByCitation(again), highlight);
      else assert.equal(again.win.document.querySelector('#conversation button.citation'), null, 'no viewer for a document no longer indexed');
    });
  }

  await t.test('a version-2 file imported from another machine', async () => {
    const storage = new MemoryStorage();
    const database = freshDatabase();
    const first = await startPage({ storage, database, documents: [] });
    assert.equal(await first.history.importText(JSON.stringify(fromAnotherMachine)), 1);
    const again = await startPage({ storage, database, documents: [] });
    await until(() => shownExcerpts(again).length === 1, 'the imported excerpt after the restart');
    assert.deepEqual(shownExcerpts(again), ['Testo del contratto sul portatile: penale del 10%.']);
    assert.deepEqual(again.ctx.state.conversations[0].messages[1].citations.map((c) => c.highlight), ['penale del 10%']);
  });

  await t.test('an export after a restart carries every passage and mark', async () => {
    const storage = new MemoryStorage({ [STORAGE_KEYS.knowledge]: JSON.stringify([SOURCE]) });
    const database = freshDatabase();
    const answer = await groundedTurn(await startPage({ storage, database, documents: [CONTRACT] }));
    const again = await startPage({ storage, database, documents: [CONTRACT] });
    await again.history.exportHistory();
    const file = JSON.parse(again.downloads.at(-1).text);
    const exported = file.conversations[0].messages[1];
    assert.deepEqual(exported.trace.filter((e) => e.snippet).map((e) => [e.snippet.text, e.snippet.highlight]), answer.trace.filter((e) => e.snippet).map((e) => [e.snippet.text, e.snippet.highlight]));
    assert.deepEqual(exported.citations.map((c) => c.highlight), answer.citations.map((c) => c.highlight));
    assert.ok(exported.trace.filter((e) => e.snippet).every((e) => e.snippet.text !== '' && e.snippet.highlight !== ''));
  });
});
