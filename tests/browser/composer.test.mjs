// The composer and the tools library in Chromium, where layout and focus are real: the text
// area grows with its text up to 160 px, pressing the mouse on a suggestion leaves the focus in
// the composer, and the library is a modal dialog that a click beside it closes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, sharedBrowser } from './harness.mjs';

const shared = sharedBrowser();

const height = (page) => page.evaluate(() => document.getElementById('composer').getBoundingClientRect().height);

test('the composer grows with its lines and stops at 160 px', async () => {
  const { page, context, pageErrors } = await openPage(shared.browser, shared.server);
  await page.click('#composer');
  await page.keyboard.type('prima riga');
  const oneLine = await height(page);
  await page.keyboard.press('Shift+Enter');
  await page.keyboard.type('seconda riga');
  const twoLines = await height(page);
  assert.ok(twoLines > oneLine, `two lines (${twoLines} px) are taller than one (${oneLine} px)`);
  for (let i = 0; i < 12; i += 1) {
    await page.keyboard.press('Shift+Enter');
    await page.keyboard.type(`riga ${i}`);
  }
  assert.equal(await height(page), 160);
  const scroll = await page.evaluate(() => {
    const composer = document.getElementById('composer');
    return composer.scrollHeight > composer.clientHeight;
  });
  assert.ok(scroll, 'the text beyond 160 px scrolls inside the composer');
  assert.equal((await page.inputValue('#composer')).split('\n').length, 14, 'Shift+Enter made line breaks, nothing was sent');
  await page.fill('#composer', '');
  await page.dispatchEvent('#composer', 'input');
  assert.equal(await height(page), oneLine, 'emptied, it shrinks back to one line');
  assert.deepEqual(pageErrors, []);
  await context.close();
});

test('pressing the mouse on a suggestion keeps the focus in the composer; the click accepts it', async () => {
  const { page, context, pageErrors } = await openPage(shared.browser, shared.server);
  await page.click('#composer');
  await page.keyboard.type('Riassumi /');
  await page.waitForSelector('#autocompletePopup.show');
  const option = await page.$('#ac-option-2');
  assert.equal(await option.textContent(), '/confrontaConfronto analitico tra documenti');
  const box = await option.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'composer');
  assert.equal(await page.getAttribute('#composer', 'aria-activedescendant'), 'ac-option-2', 'hovering highlighted it');
  await page.mouse.up();
  assert.equal(await page.inputValue('#composer'), 'Riassumi /confronta ');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'composer');
  assert.equal(await page.isVisible('#autocompletePopup'), false);
  await page.keyboard.type('x');
  assert.equal(await page.inputValue('#composer'), 'Riassumi /confronta x', 'typing goes on where it was');
  assert.deepEqual(pageErrors, []);
  await context.close();
});

test('the library opens as a modal dialog and a click beside it closes it', async () => {
  const { page, context, pageErrors } = await openPage(shared.browser, shared.server);
  await page.click('#openLibraryBtn');
  assert.equal(await page.evaluate(() => document.getElementById('cmdLibraryModal').matches(':modal')), true);
  assert.equal(await page.isVisible('#libraryContent .lib-item'), true);
  const box = await page.evaluate(() => {
    const r = document.getElementById('cmdLibraryModal').getBoundingClientRect();
    return { left: r.left, top: r.top, bottom: r.bottom, right: r.right };
  });
  // Inside its box, between the items: the library stays.
  await page.mouse.click(box.left + 4, box.top + 4);
  assert.equal(await page.evaluate(() => document.getElementById('cmdLibraryModal').open), true);
  // On the dimmed area beside it.
  await page.mouse.click(Math.max(2, box.left - 20), (box.top + box.bottom) / 2);
  assert.equal(await page.evaluate(() => document.getElementById('cmdLibraryModal').open), false);

  // Enter on a focused item inserts it and the composer has the focus again.
  await page.click('#openLibraryBtn');
  await page.focus('#libraryContent .lib-item[aria-label="Inserisci #json"]');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.getElementById('cmdLibraryModal').open), false);
  assert.equal(await page.inputValue('#composer'), '#json ');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'composer');
  assert.deepEqual(pageErrors, []);
  await context.close();
});
