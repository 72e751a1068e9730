// The server-free road of mock mode in Chromium: a question to the archive is answered from the
// demo snippet, cited as its document and page, with the router's trace.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium, openPage, serveDist, storedWhen, waitForBoot } from './harness.mjs';

let browser;
let server;

before(async () => {
  server = await serveDist();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const LINE_10 =
  'In caso di inadempienza, la parte lesa ha diritto a un risarcimento pari al 10% del valore del contratto, previa notifica entro 30 giorni.';

test('mock mode: an archive question is answered from the demo snippet and cites it', async () => {
  const { page, context, pageErrors } = await openPage(browser, server);
  await page.goto(`${server.url}?runtime=mock`);
  await waitForBoot(page);
  await page.fill('#composer', '@Archivio_Locale Quali penali sono previste?');
  await page.click('#send');
  const message = await storedWhen(page, (list) => {
    const last = list[0]?.messages?.at(-1);
    return last && last.role === 'assistant' && last.status === 'complete' ? last : null;
  });
  // Stored as the answer was made: the excerpt with its passage and the part to mark, the
  // citation with its part to mark; `citation` is the first of `citations`.
  assert.deepEqual(message.citation, message.citations[0]);
  assert.deepEqual(message.citations, [{
    label: 'Contratto_Fornitura_2023.pdf · Pagina 4',
    docName: 'Contratto_Fornitura_2023.pdf',
    docId: 'doc-contract-2023',
    chunkId: 'chunk-article-3',
    page: 4,
    highlight: LINE_10,
  }]);
  assert.deepEqual(message.trace, [
    { label: '[SCOPE]', value: '@Archivio_Locale' },
    { label: '[RETRIEVAL]', value: '1 evidenza/e recuperata/e' },
    {
      snippet: {
        docId: 'doc-contract-2023',
        chunkId: 'chunk-article-3',
        docName: 'Contratto_Fornitura_2023.pdf',
        page: 4,
        text: LINE_10,
        highlight: LINE_10,
      },
    },
    { label: '[ROUTING]', value: 'Mock runtime' },
  ]);
  assert.equal(await page.textContent('#conversation .snippet-content'), `${LINE_10}→ Apri documento originale`);
  assert.notEqual(message.text, '');
  assert.deepEqual(pageErrors, []);
  await context.close();
});
