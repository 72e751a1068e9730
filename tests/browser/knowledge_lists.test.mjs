// The knowledge lists of a profile with 2,000 sources, in Chromium: the sidebar list, the
// Inspector's active sources and the dialog's list each draw the rows in view (and a few beyond),
// and every scroll position shows the sources a list of one row per source shows there. A row of
// another height never leaves a list empty. The keyboard enters the sidebar list at its first or
// its last source, and a focused button stays drawn however far the list scrolls.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, sharedBrowser } from './harness.mjs';
import { knowledgeSources } from '../e2e/long_profile.mjs';

const shared = sharedBrowser();

const COUNT = 2000;
const sources = knowledgeSources(COUNT);
const profile = { width: 1440, height: 900, storage: { 'velt-chat-knowledge-v1': JSON.stringify(sources) }, search: '?runtime=mock' };

// Puts in the page `rowsOf(shape)`: a list's drawn rows, and the index of a row (its source is
// named "Cartella N").
function addRowsOf(page) {
  return page.evaluate(() => {
    window.rowsOf = ({ list, item, name }) => {
      const rows = [...document.querySelectorAll(`${list} ${item}`)];
      const indexOf = (row) => Number(/^Cartella (\d+)$/.exec(row?.querySelector(name)?.textContent ?? '')?.[1] ?? Number.NaN);
      return { rows, indexOf };
    };
  });
}

// The number of rows drawn and the index of the row at the top edge of the viewport's visible box
// (a pixel inside it; null when no row is there).
function view(page, shape) {
  return page.evaluate((s) => {
    const { rows, indexOf } = window.rowsOf(s);
    const box = document.querySelector(s.viewport).getBoundingClientRect();
    const x = document.querySelector(s.list).getBoundingClientRect().left + 8;
    const top = document.elementFromPoint(x, box.top + 2)?.closest(s.item);
    return { drawn: rows.length, top: top ? indexOf(top) : null };
  }, shape);
}

// Scrolls the viewport so that the top of row `index` lies at its top edge, placed from the first
// drawn row and the pitch of two drawn rows as in a list of one row per source. Resolves with
// whether row `index` is shown at the top edge (the last row, which a scroll may not bring that
// far up: shown whole as the list's last item) within a generous bound.
async function scrollToRow(page, shape, index) {
  await page.evaluate(([s, i]) => {
    const { rows, indexOf } = window.rowsOf(s);
    const pitch = rows[1].getBoundingClientRect().top - rows[0].getBoundingClientRect().top;
    const scroller = document.querySelector(s.viewport);
    const firstTop = rows[0].getBoundingClientRect().top - scroller.getBoundingClientRect().top - scroller.clientTop;
    scroller.scrollTop += firstTop + (i - indexOf(rows[0])) * pitch;
  }, [shape, index]);
  const shown = ([s, i, last]) => {
    const { rows, indexOf } = window.rowsOf(s);
    const row = rows.find((node) => indexOf(node) === i);
    if (!row) return false;
    const box = document.querySelector(s.viewport).getBoundingClientRect();
    const rect = row.getBoundingClientRect();
    if (document.elementFromPoint(rect.left + 8, last ? (rect.top + rect.bottom) / 2 : box.top + 2)?.closest(s.item) !== row) return false;
    return !last || (row === row.parentElement.lastElementChild && rect.top >= box.top - 1 && rect.bottom <= box.bottom + 1);
  };
  return page.waitForFunction(shown, [shape, index, index === COUNT - 1], { timeout: 20000 }).then(() => true, () => false);
}

const LISTS = [
  { title: 'sidebar', list: '#knowledgeList', viewport: '#knowledgeList', item: '.knowledge-item', name: '.knowledge-name' },
  { title: 'Inspector', list: '#inspectorSources', viewport: '#chatInspector', item: '.inspector-source-item', name: '.inspector-source-name' },
  { title: 'dialog', list: '#knowledgeModalList', viewport: '#knowledgeModal', item: '.knowledge-modal-item', name: 'strong', open: '#addKnowledgeBtn' },
];

test('2,000 sources: each knowledge list draws the rows in view and shows the right ones at every scroll position', async () => {
  const { page, context, pageErrors } = await openPage(shared.browser, shared.server, profile);
  try {
    await addRowsOf(page);
    for (const shape of LISTS) {
      const { title, open } = shape;
      if (open) await page.click(open);
      // The first rows are drawn at the start.
      await page.waitForFunction((s) => {
        const { rows, indexOf } = window.rowsOf(s);
        return rows.length > 1 && indexOf(rows[0]) === 0;
      }, shape);
      const first = await view(page, shape);
      assert.ok(first.drawn <= 120, `${title}: ${first.drawn} rows drawn for ${COUNT} sources`);
      for (const index of [1000, 37, COUNT - 1]) {
        const reached = await scrollToRow(page, shape, index);
        const now = await view(page, shape);
        assert.ok(reached, `${title}: row ${index} is not where a list of every row shows it (at the top edge: ${now.top})`);
        assert.ok(now.drawn <= 120, `${title}: ${now.drawn} rows drawn after scrolling to row ${index}`);
      }
      if (open) await page.keyboard.press('Escape');
    }
    assert.deepEqual(pageErrors, []);
  } finally {
    await context.close();
  }
});

test('2,000 sources: Tab walks the sidebar list button after button past the rows first drawn, and Shift+Tab walks back', async () => {
  const { page, context, pageErrors } = await openPage(shared.browser, shared.server, profile);
  const focused = () => page.evaluate(() => document.activeElement.getAttribute('aria-label'));
  try {
    await page.focus('#knowledgeList .knowledge-item button');
    assert.equal(await focused(), 'Aggiorna Cartella 0');
    // Three buttons a row: 40 rows further down, well beyond the rows drawn at the start.
    for (let i = 0; i < 120; i += 1) await page.keyboard.press('Tab');
    assert.equal(await focused(), 'Aggiorna Cartella 40');
    for (let i = 0; i < 4; i += 1) await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(), 'Rimuovi Cartella 38');
    assert.deepEqual(pageErrors, []);
  } finally {
    await context.close();
  }
});

// The dialog's list of 800 sources, one of them with a long name, and the row of another source
// made taller than the rest: scrolled to its end, and opened again, the list still shows rows.
test('800 sources, a long name and a row of another height: the dialog list scrolled to its end and opened again still shows its rows', async () => {
  const many = knowledgeSources(800);
  many[3].name = 'Verbali Riunioni Consiglio di Amministrazione 2025 sede centrale e filiali regionali del nord';
  const { page, context, pageErrors } = await openPage(shared.browser, shared.server, {
    width: 1280,
    height: 800,
    storage: { 'velt-chat-knowledge-v1': JSON.stringify(many) },
    search: '?runtime=mock',
  });
  const dialog = { list: '#knowledgeModalList', viewport: '#knowledgeModal', item: '.knowledge-modal-item', name: 'strong' };
  // The names of the rows drawn, once the list has followed the last scroll.
  const drawnNames = () => page.evaluate(() => new Promise((resolve) => {
    requestAnimationFrame(() => requestAnimationFrame(() => resolve([...document.querySelectorAll('#knowledgeModalList strong')].map((n) => n.textContent))));
  }));
  try {
    await addRowsOf(page);
    await page.addStyleTag({ content: `.knowledge-modal-item[data-id="${many[5].id}"] { padding-bottom: 150px; }` });
    await page.click('#addKnowledgeBtn');
    await page.waitForFunction((s) => window.rowsOf(s).rows.length > 1, dialog);
    const toEnd = async () => {
      for (let i = 0; i < 8; i += 1) {
        await page.evaluate(() => {
          const scroller = document.getElementById('knowledgeModal');
          scroller.scrollTop = scroller.scrollHeight;
        });
        await drawnNames();
      }
    };
    await toEnd();
    let names = await drawnNames();
    assert.ok(names.includes('Cartella 799'), `the last source is drawn at the end: ${JSON.stringify(names)}`);
    const { height, scrolled } = await page.evaluate(() => {
      const scroller = document.getElementById('knowledgeModal');
      return { height: scroller.scrollHeight, scrolled: scroller.scrollTop };
    });
    assert.ok(height > 20000 && scrolled > 20000, `the list keeps the height of 800 rows: ${height}, scrolled ${scrolled}`);

    await page.keyboard.press('Escape');
    await page.click('#addKnowledgeBtn');
    names = await drawnNames();
    assert.ok(names.length > 1 && names[0] === 'Cartella 0', `opened again, the list shows its first rows: ${JSON.stringify(names)}`);
    await toEnd();
    assert.ok((await drawnNames()).includes('Cartella 799'));
    assert.deepEqual(pageErrors, []);
  } finally {
    await context.close();
  }
});

test('2,000 sources: the keyboard enters the sidebar list at either end and a focused button stays drawn while the list scrolls', async () => {
  const { page, context, pageErrors } = await openPage(shared.browser, shared.server, profile);
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent ?? null);
  const scrollList = (to) => page.evaluate((fraction) => {
    const list = document.getElementById('knowledgeList');
    list.scrollTop = fraction * (list.scrollHeight - list.clientHeight);
    return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  }, to);
  try {
    // Backwards from the button after the list: the last source's last button.
    await page.focus('#activeSpaceBtn');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(), 'Rimuovi Cartella 1999');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(), 'Disattiva Cartella 1999');

    // Forwards from the button before the list, scrolled half-way: the first source's first button.
    await scrollList(0.5);
    await page.focus('#addKnowledgeBtn');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'Aggiorna Cartella 0');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'Disattiva Cartella 0');

    // The focused button scrolled far out of view by the keyboard and by the wheel stays where it
    // is, and Tab goes on from it.
    for (let i = 0; i < 30; i += 1) await page.keyboard.press('PageDown');
    await scrollList(0.5);
    const box = await page.locator('#knowledgeList').boundingBox();
    await page.mouse.move(box.x + 20, box.y + 20);
    await page.mouse.wheel(0, 4000);
    await scrollList(0.75);
    assert.equal(await focused(), 'Disattiva Cartella 0');
    assert.equal(await page.evaluate(() => document.getElementById('knowledgeList').scrollTop > 1000), true);
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'Rimuovi Cartella 0');
    // From the row kept drawn, Tab goes on to the next source, not to the next row drawn.
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'Aggiorna Cartella 1');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(), 'Rimuovi Cartella 0');
    assert.deepEqual(pageErrors, []);
  } finally {
    await context.close();
  }
});
