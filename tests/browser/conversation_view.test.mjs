// The conversation view in Chromium in a window 900 px wide, where the Inspector is a drawer: its
// toggle stays reachable while it is open, and a citation opens the Document Viewer in the drawer
// with the passage marked and the focus on the text, without scrolling to the mark. At 700 px the
// history is in a drawer too, and opening a conversation from it hands the focus to the composer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, sharedBrowser } from './harness.mjs';

const shared = sharedBrowser();

const CONVERSATIONS = 'velt-chat-conversations-v1';
const PASSAGE = 'In caso di inadempienza, la parte lesa ha diritto a un risarcimento pari al 10% del valore del contratto, previa notifica entro 30 giorni.';
const citation = {
  label: 'Contratto_Fornitura_2023.pdf · Pagina 4',
  docName: 'Contratto_Fornitura_2023.pdf',
  docId: 'doc-contract-2023',
  chunkId: 'chunk-article-3',
  page: 4,
  highlight: PASSAGE.toUpperCase(),
};
const history = JSON.stringify([
  {
    id: 'chat-1',
    title: 'Penale',
    preview: 'Risposta',
    updatedAt: Date.now(),
    messages: [
      { role: 'user', text: '@Archivio_Locale penale', timestamp: 1 },
      { role: 'assistant', text: 'La penale è del 10%.', timestamp: 2, status: 'complete', trace: [], citations: [citation] },
    ],
  },
]);

const medium = { width: 900, height: 640, storage: { [CONVERSATIONS]: history }, search: '?runtime=mock' };
// Short enough that the marked passage lies below the drawer's bottom edge.
const short = { ...medium, height: 480 };

// The element a click at the centre of `selector` reaches.
const hitAtCentre = (page, selector) =>
  page.evaluate((sel) => {
    const box = document.querySelector(sel).getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return hit ? hit.id || hit.className : null;
  }, selector);

test('the open Inspector drawer leaves its own toggle uncovered', async () => {
  const { page, context, pageErrors } = await openPage(shared.browser, shared.server, medium);
  assert.equal(await page.isVisible('#chatInspector'), false);
  await page.click('#inspectorToggle');
  assert.equal(await page.isVisible('#chatInspector'), true);
  assert.equal(await page.getAttribute('#inspectorToggle', 'aria-expanded'), 'true');
  assert.equal(await hitAtCentre(page, '#inspectorToggle'), 'inspectorToggle');
  await page.click('#inspectorToggle');
  assert.equal(await page.isVisible('#chatInspector'), false, 'the toggle closes the drawer it opened');
  assert.deepEqual(pageErrors, []);
  await context.close();
});

test('a citation opens the viewer in the drawer: the passage marked, the text focused, nothing scrolled', async () => {
  const { page, context, pageErrors } = await openPage(shared.browser, shared.server, short);
  assert.equal(await page.isVisible('#chatInspector'), false);
  await page.click('#conversation button.citation');
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'dvBody');
  assert.equal(await page.isVisible('#docViewer'), true);
  assert.equal(await page.isVisible('#defaultInspector'), false);
  assert.equal(await page.getAttribute('#inspectorToggle', 'aria-expanded'), 'true');
  assert.equal(await page.textContent('#dvTitle'), 'Contratto di Fornitura Servizi IT - 2023');
  assert.deepEqual(await page.$$eval('#dvBadges .doc-badge', (nodes) => nodes.map((n) => n.textContent)), [
    'id: DOC-8892',
    'pagine: 12',
    'autore: Ufficio Legale',
    'data: 12-10-2023',
    'pagina: 4',
  ]);
  assert.deepEqual(await page.$$eval('#dvBody mark', (nodes) => nodes.map((n) => n.textContent)), [PASSAGE], 'found in another case, shown in its own');
  const view = await page.evaluate(() => {
    const inspector = document.getElementById('chatInspector').getBoundingClientRect();
    const mark = document.querySelector('#dvBody mark').getBoundingClientRect();
    return {
      inspectorScroll: document.getElementById('chatInspector').scrollTop,
      bodyScroll: document.getElementById('dvBody').scrollTop,
      pageScroll: document.scrollingElement.scrollTop,
      markBelowDrawer: mark.top > inspector.bottom,
    };
  });
  assert.equal(view.markBelowDrawer, true, 'the mark lies below the drawer, so a scroll to it would show');
  assert.deepEqual([view.inspectorScroll, view.bodyScroll, view.pageScroll], [0, 0, 0]);

  await page.click('#closeDocBtn');
  assert.equal(await page.isVisible('#defaultInspector'), true);
  assert.equal(await page.isVisible('#docViewer'), false);
  assert.equal(await page.isVisible('#chatInspector'), true, 'back to the Inspector keeps the drawer open');
  assert.equal(await page.textContent('#lastSourceTitle'), 'Contratto_Fornitura_2023.pdf');
  await page.click('#sourceLink');
  await page.waitForFunction(() => !document.getElementById('docViewer').hidden);
  assert.deepEqual(await page.$$eval('#dvBody mark', (nodes) => nodes.map((n) => n.textContent)), [PASSAGE]);
  assert.deepEqual(pageErrors, []);
  await context.close();
});

// In a narrow window the history is in the sidebar's drawer, which the opening closes: Enter on an
// item opens it and the composer takes the focus.
test('700 px wide: Enter on a history item in the drawer opens it, closes the drawer and puts the focus in the composer', async () => {
  const two = JSON.stringify([
    ...JSON.parse(history),
    { id: 'chat-2', title: 'Recesso', preview: 'Altra', updatedAt: Date.now() - 60000, messages: [{ role: 'user', text: 'recesso', timestamp: 1 }] },
  ]);
  const { page, context, pageErrors } = await openPage(shared.browser, shared.server, { ...medium, width: 700, storage: { [CONVERSATIONS]: two } });
  try {
    await page.click('#menuToggle');
    await page.waitForFunction(() => document.getElementById('chatSidebar').classList.contains('open'));
    await page.focus('#historyList .history-item[data-id="chat-2"]');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('#historyList .history-item.active')?.dataset.id === 'chat-2');
    assert.equal(await page.evaluate(() => document.getElementById('chatSidebar').classList.contains('open')), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'composer');
    assert.deepEqual(pageErrors, []);
  } finally {
    await context.close();
  }
});
