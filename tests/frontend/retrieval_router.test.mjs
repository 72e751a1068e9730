// The ResponseRouter: trace entries in order, citations first per document, the fixed answers in
// their order of precedence, and the routing entry.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createResponseRouter, DEMO_SNIPPET, toCitation } from '../../frontend/src/retrieval/index.js';

const ARCHIVE = { id: '@Archivio_Locale', special: true, available: true };
const FLAGS = { strict: false, requestSources: false, compare: false, verify: false, json: false, table: false };
const ROUTED = { label: '[ROUTING]', value: 'Risposta deterministica · runtime non invocato' };

function context({ requestedSources = [], unknownSources = [], ...flags } = {}) {
  return { requestedSources, unknownSources, directives: { ...FLAGS, cleanText: 'domanda', ...flags } };
}

function item(docId, chunk = 1, docName = `${docId}.txt`) {
  return {
    sourceId: 'k-1',
    score: 10,
    snippet: { docId, chunkId: `${docId}-chunk-${chunk}`, docName, page: null, text: `testo ${chunk}`, highlight: `evidenza ${chunk}` },
  };
}

const router = createResponseRouter({ getMode: () => 'llama' });

test('the fixed answers in their order of precedence', () => {
  const unknown = { unknownSources: ['@Boh', '@Mah'] };
  const unready = { requestedSources: [{ id: '@Lenta', available: false }, ARCHIVE, { id: '@Lenta', available: false }] };
  const two = [item('a'), item('b')];
  const cases = [
    [{ ...unknown, ...unready, json: true, table: true, strict: true }, two, 'Fonte richiesta non disponibile: @Boh, @Mah.'],
    [{ ...unready, json: true, table: true, strict: true }, [], 'Fonte richiesta non pronta o non disponibile: @Lenta, @Lenta.'],
    [{ requestedSources: [ARCHIVE], json: true, table: true }, two, 'Formato ambiguo: usa un solo vincolo tra #json e #tabella.'],
    [{ strict: true, compare: true, verify: true, requestSources: true }, [], 'Informazione non disponibile nelle fonti documentali selezionate.'],
    [{ strict: true, compare: true }, [item('a'), item('a', 2)], 'Confronto non eseguibile con rigore: sono necessari almeno due documenti distinti con evidenze recuperate.'],
    [{ verify: true, requestSources: true }, [], 'Verifica non eseguibile: non sono disponibili evidenze documentali sufficienti.'],
    [{ requestSources: true }, [], 'Nessuna fonte documentale è stata recuperata per questa richiesta.'],
    [{ compare: true }, two, null],
    [{ strict: true, verify: true, requestSources: true }, [item('a')], null],
    [{ json: true }, [], null],
  ];
  for (const [flags, evidence, answer] of cases) {
    const result = router.prepare(context(flags), evidence);
    assert.equal(result.deterministicResponse, answer, JSON.stringify(flags));
    assert.equal(result.decision, answer === null ? 'generate' : 'deterministic');
    assert.deepEqual(result.trace.at(-1), answer === null ? { label: '[ROUTING]', value: 'llama-server' } : ROUTED);
  }
});

test('the trace: flags, scope, unknown and unavailable sources, evidence, routing', () => {
  const evidence = [item('a'), item('b')];
  const result = router.prepare(
    context({
      strict: true,
      requestSources: true,
      compare: true,
      verify: true,
      json: true,
      table: true,
      requestedSources: [ARCHIVE, { id: '@Lenta', available: false }],
      unknownSources: ['@Boh'],
    }),
    evidence,
  );
  assert.deepEqual(result.trace, [
    { label: '[POLICY]', value: 'STRICT' },
    { label: '[SOURCE]', value: 'Provenienza richiesta' },
    { label: '[PIPELINE]', value: 'Confronto analitico' },
    { label: '[PIPELINE]', value: 'Verifica documentale' },
    { label: '[FORMAT]', value: 'JSON' },
    { label: '[FORMAT]', value: 'Tabella Markdown' },
    { label: '[SCOPE]', value: '@Archivio_Locale, @Lenta' },
    { label: '[SCOPE]', value: 'Fonte sconosciuta: @Boh' },
    { label: '[SCOPE]', value: 'Fonte non disponibile: @Lenta' },
    { label: '[RETRIEVAL]', value: '2 evidenza/e recuperata/e' },
    evidence[0],
    evidence[1],
    ROUTED,
  ]);
  assert.equal(result.deterministicResponse, 'Fonte richiesta non disponibile: @Boh.');
});

test('"Nessuna evidenza recuperata" only when something asked for evidence', () => {
  const none = { label: '[RETRIEVAL]', value: 'Nessuna evidenza recuperata' };
  const strict = router.prepare(context({ strict: true }), []);
  assert.deepEqual(strict.trace, [{ label: '[POLICY]', value: 'STRICT' }, none, ROUTED]);
  assert.equal(strict.deterministicResponse, 'Informazione non disponibile nelle fonti documentali selezionate.');
  assert.deepEqual(router.prepare(context({ requestedSources: [ARCHIVE] }), []).trace, [
    { label: '[SCOPE]', value: '@Archivio_Locale' },
    none,
    { label: '[ROUTING]', value: 'llama-server' },
  ]);
  assert.deepEqual(router.prepare(context({ table: true }), []).trace, [
    { label: '[FORMAT]', value: 'Tabella Markdown' },
    { label: '[ROUTING]', value: 'llama-server' },
  ]);
  const plain = router.prepare(context(), []);
  assert.deepEqual(plain, {
    decision: 'generate',
    deterministicResponse: null,
    trace: [{ label: '[ROUTING]', value: 'llama-server' }],
    citation: null,
    citations: [],
  });
});

test('citations: the first of each document, kept with a fixed answer', () => {
  const evidence = [item('a', 3), item('b', 1), item('a', 1)];
  const result = router.prepare(context({ compare: true, requestedSources: [ARCHIVE] }), evidence.slice(0, 1).concat(evidence[2]));
  assert.equal(result.decision, 'deterministic');
  assert.deepEqual(result.citations, [
    { label: 'a.txt', docName: 'a.txt', docId: 'a', chunkId: 'a-chunk-3', page: null, highlight: 'evidenza 3' },
  ]);
  const both = router.prepare(context({ requestedSources: [ARCHIVE] }), evidence);
  assert.deepEqual(both.citations.map((c) => c.chunkId), ['a-chunk-3', 'b-chunk-1']);
  assert.equal(both.citation, both.citations[0]);
});

test('a citation from a snippet: page label, fallbacks, no document id gives none', () => {
  const cases = [
    [{ snippet: { ...DEMO_SNIPPET } }, {
      label: 'Contratto_Fornitura_2023.pdf · Pagina 4',
      docName: 'Contratto_Fornitura_2023.pdf',
      docId: 'doc-contract-2023',
      chunkId: 'chunk-article-3',
      page: 4,
      highlight: 'In caso di inadempienza, la parte lesa ha diritto a un risarcimento pari al 10% del valore del contratto, previa notifica entro 30 giorni.',
    }],
    [{ snippet: { docId: 'd', text: 'solo testo', page: '4' } }, {
      label: 'Fonte documentale',
      docName: '',
      docId: 'd',
      chunkId: '',
      page: null,
      highlight: 'solo testo',
    }],
    [{ snippet: { docId: 'd', docName: 'n.txt', highlight: '', page: Infinity } }, {
      label: 'n.txt',
      docName: 'n.txt',
      docId: 'd',
      chunkId: '',
      page: null,
      highlight: '',
    }],
    [{ snippet: { docName: 'senza id.txt', text: 'x' } }, null],
    [{ score: 1 }, null],
  ];
  for (const [evidence, citation] of cases) assert.deepEqual(toCitation(evidence), citation, JSON.stringify(evidence));
  assert.deepEqual(router.prepare(context({ requestedSources: [ARCHIVE] }), [{ snippet: { text: 'x' } }]).citations, []);
});

test('the routing entry names the runtime; an aborted signal throws its reason', () => {
  const mock = createResponseRouter({ getMode: () => 'mock' });
  const demo = [{ snippet: { ...DEMO_SNIPPET } }];
  const result = mock.prepare(context({ requestedSources: [ARCHIVE] }), demo);
  assert.deepEqual(result.trace.at(-1), { label: '[ROUTING]', value: 'Mock runtime' });
  assert.equal(result.citation.label, 'Contratto_Fornitura_2023.pdf · Pagina 4');
  const controller = new AbortController();
  controller.abort();
  assert.throws(() => router.prepare(context(), [], { signal: controller.signal }), { name: 'AbortError' });
  const reason = new AbortController();
  reason.abort(new Error('interrotta'));
  assert.throws(() => router.prepare(context(), [], { signal: reason.signal }), { message: 'interrotta' });
});
