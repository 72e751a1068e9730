// The mock runtime: its canned answers, the pieces of one or two runs and their 22 ms pace, and
// the abortable wait.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { abortableDelay, buildMockAnswer, createMockRuntime, splitRuns } from '../../frontend/src/runtime/index.js';
import { FakeClock, rejection, settle } from './runtime_support.mjs';

const MODEL = { id: 'qwen3-4b-instruct-2507', name: 'Qwen3 4B Instruct 2507' };

function context(directives = {}, requestedSources = []) {
  return { payload: [], directives: { strict: false, verify: false, json: false, table: false, ...directives }, requestedSources };
}

const EVIDENCE = [{ snippet: { docName: 'demo.txt', text: 'penale' } }];

test('the canned answer: first case that applies', () => {
  const cases = [
    {
      name: '/verifica',
      args: [context({ verify: true, json: true }), EVIDENCE],
      answer:
        '### Verifica\n\n**Supportato dalle evidenze disponibili.**\n\nIl documento demo indica una penale pari al ' +
        '**10% del valore del contratto** e una notifica entro **30 giorni**.\n\nLa verifica riguarda esclusivamente ' +
        "l'estratto documentale mostrato nella traccia.",
    },
    {
      name: '#json, strict, two sources',
      args: [context({ json: true, strict: true, table: true }, [{ id: '@a' }, { id: '@b' }]), EVIDENCE],
      answer:
        '```json\n{\n  "status": "success",\n  "mode": "strict",\n  "source_count": 2,\n  "model": "qwen3-4b-instruct-2507"\n}\n```',
    },
    {
      name: '#tabella without sources',
      args: [context({ table: true }), []],
      answer:
        '| Campo | Valore |\n|---|---|\n| Modalità | Standard |\n| Modello | Qwen3 4B Instruct 2507 |\n' +
        '| Fonti richieste | Nessuna fonte esplicita |\n| Runtime | Mock locale |',
    },
    {
      name: '#tabella, strict, one source',
      args: [context({ table: true, strict: true }, [{ id: '@a' }]), []],
      answer:
        '| Campo | Valore |\n|---|---|\n| Modalità | Strict |\n| Modello | Qwen3 4B Instruct 2507 |\n' +
        '| Fonti richieste | 1 |\n| Runtime | Mock locale |',
    },
    {
      name: 'evidence',
      args: [context({}, [{ id: '@Archivio_Locale' }]), EVIDENCE],
      answer:
        'Secondo il documento demo recuperato, in caso di inadempienza la parte lesa ha diritto a un risarcimento pari ' +
        'al **10% del valore del contratto**, previa notifica entro **30 giorni**.\n\nL\'estratto utilizzato è ' +
        'disponibile nella traccia e può essere aperto nel visualizzatore documentale.',
    },
    {
      name: 'a requested source without evidence',
      args: [context({}, [{ id: '@Contratti' }]), []],
      answer:
        "La fonte Knowledge richiesta è stata riconosciuta dall'interfaccia.\n\nIn questa fase del prototipo il " +
        'retrieval reale della cartella non è ancora collegato al filesystem o al Vector DB, quindi non genero un ' +
        'contenuto documentale simulato per quella fonte.',
    },
    {
      name: 'otherwise',
      args: [context(), []],
      answer:
        "Richiesta ricevuta.\n\nL'interfaccia ha preparato il contesto per **Qwen3 4B Instruct 2507**. In questa " +
        'versione il runtime reale non è ancora collegato: la risposta serve a verificare il flusso UI, il Context ' +
        'Builder e lo streaming asincrono.\n\nPuoi selezionare **@Archivio_Locale** per provare il flusso documentale ' +
        'con estratto, citazione e Document Viewer.',
    },
  ];
  for (const c of cases) assert.equal(buildMockAnswer(...c.args, MODEL), c.answer, c.name);
});

test('runs alternate white space and other characters', () => {
  assert.deepEqual(splitRuns('Ciao  a\n\ntutti!'), ['Ciao', '  ', 'a', '\n\n', 'tutti!']);
  assert.deepEqual(splitRuns(''), []);
});

test('the stream gives one or two runs per piece, 22 ms apart, never more runs than remain', async () => {
  const clock = new FakeClock();
  const draws = [0.7, 0.2, 0.9, 0.9, 0.9, 0.9, 0.9];
  const mock = createMockRuntime({ getActiveModel: () => MODEL, random: () => draws.shift() ?? 0.9, timers: clock });
  const ctx = context({ table: true });
  const runs = splitRuns(buildMockAnswer(ctx, [], MODEL));
  const iterator = mock.stream(ctx, [], {})[Symbol.asyncIterator]();

  const arrivals = [];
  const pieces = [];
  const pump = (async () => {
    for (;;) {
      const step = await iterator.next();
      if (step.done) break;
      pieces.push(step.value);
      arrivals.push(clock.now);
    }
  })();
  await clock.advance(21);
  assert.equal(pieces.length, 0);
  while (clock.timerCount > 0) await clock.advance(22);
  await pump;

  assert.equal(pieces.join(''), runs.join(''));
  assert.deepEqual(pieces.slice(0, 3), [runs[0] + runs[1], runs[2], runs[3] + runs[4]]);
  assert.deepEqual(arrivals, pieces.map((_, i) => 22 * (i + 1)));
  assert.equal(pieces.length, Math.ceil((runs.length - 1) / 2) + 1, 'two runs in every piece after the first two');
});

test('a last piece takes one run when only one remains', async () => {
  const clock = new FakeClock();
  const mock = createMockRuntime({ getActiveModel: () => ({ id: 'x', name: 'x' }), random: () => 0.99, timers: clock });
  const iterator = mock.stream({ directives: { json: true }, requestedSources: [] }, [], {})[Symbol.asyncIterator]();
  const collected = [];
  const pump = (async () => {
    for (let step = await iterator.next(); !step.done; step = await iterator.next()) collected.push(step.value);
  })();
  while (clock.timerCount > 0 || collected.length === 0) await clock.advance(22);
  await pump;
  const runs = splitRuns(buildMockAnswer({ directives: { json: true }, requestedSources: [] }, [], { id: 'x', name: 'x' }));
  assert.equal(runs.length % 2, 1, 'the fixture has an odd number of runs');
  assert.equal(collected.at(-1), runs.at(-1));
});

test('a stop during the wait rejects with "Richiesta annullata" and clears the timer', async () => {
  const clock = new FakeClock();
  const mock = createMockRuntime({ getActiveModel: () => MODEL, random: () => 0.1, timers: clock });
  const controller = new AbortController();
  const iterator = mock.stream(context(), [], { signal: controller.signal })[Symbol.asyncIterator]();
  await clock.advance(0);
  const first = iterator.next();
  await clock.advance(22);
  assert.deepEqual(await first, { value: 'Richiesta', done: false });
  const second = rejection(iterator.next());
  await clock.advance(10);
  controller.abort();
  const error = await second;
  assert.deepEqual([error.name, error.message], ['AbortError', 'Richiesta annullata']);
  assert.equal(clock.timerCount, 0);
});

test('abortableDelay: already aborted rejects at once; otherwise it resolves after the wait', async () => {
  const clock = new FakeClock();
  const aborted = AbortSignal.abort();
  const error = await rejection(abortableDelay(22, aborted, clock));
  assert.deepEqual([error.name, error.message], ['AbortError', 'Richiesta annullata']);
  assert.equal(clock.timerCount, 0);

  let resolved = false;
  abortableDelay(22, undefined, clock).then(() => (resolved = true));
  await clock.advance(21);
  assert.equal(resolved, false);
  await clock.advance(1);
  await settle();
  assert.equal(resolved, true);
});

test('a stream whose signal is already aborted throws its reason', async () => {
  const mock = createMockRuntime({ getActiveModel: () => MODEL, timers: new FakeClock() });
  const controller = new AbortController();
  controller.abort(new Error('fermato'));
  assert.equal((await rejection(mock.stream(context(), [], { signal: controller.signal }).next())).message, 'fermato');
});
