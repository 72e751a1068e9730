// A knowledge folder with a long name in the real window, at 1280x800 and at the smallest size the
// window allows (900x640): in "Gestione conoscenza" the name stays in its column, before
// "Aggiorna" and "Rimuovi", cut with an ellipsis and whole in its title; in the Inspector's "Fonti
// attive" the name is cut the same way and the file count stays on one line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { click, startApp, waitFor } from './harness.mjs';
import { knowledgeSources } from './long_profile.mjs';

const LONG = 'Verbali_Riunioni_Consiglio_di_Amministrazione_2025';

async function setWindow(app, width, height) {
  await app.command('POST', '/window/rect', { width, height });
  await waitFor(async () => {
    const size = await app.execute('return [innerWidth, innerHeight]');
    return size[0] === width && size[1] === height;
  }, 20000);
}

// The boxes of a row's name, its column and what stands after it, and how the name is cut.
const nameBoxes = (app, row, name, after) =>
  app.execute(
    `const row = document.querySelector(arguments[0]);
     const name = row.querySelector(arguments[1]);
     const next = row.querySelector(arguments[2]);
     const s = getComputedStyle(name);
     return {
       right: name.getBoundingClientRect().right,
       column: name.parentElement.getBoundingClientRect().right,
       next: next.getBoundingClientRect().left,
       nextTop: next.getBoundingClientRect().top,
       cut: name.scrollWidth > name.clientWidth && s.textOverflow === 'ellipsis' && s.whiteSpace === 'nowrap',
       title: name.title,
       text: name.textContent,
       lines: next.getClientRects().length,
       nextHeight: next.getBoundingClientRect().height,
       lineHeight: parseFloat(getComputedStyle(next).lineHeight) || parseFloat(getComputedStyle(next).fontSize) * 1.6,
     };`,
    [row, name, after],
  );

test('a long folder name is cut with an ellipsis in the knowledge dialog and in "Fonti attive", whole in its title', async () => {
  const sources = knowledgeSources(3);
  sources[1].name = LONG;
  sources[1].files = 8;
  const app = await startApp();
  try {
    await waitFor(async () => ['OFFLINE', 'PRONTO'].includes(await app.execute("return document.getElementById('runtimeStatus').textContent")), 20000);
    await app.execute("localStorage.setItem('velt-chat-knowledge-v1', arguments[0])", [JSON.stringify(sources)]);
    await app.command('POST', '/url', { url: await app.command('GET', '/url') });
    await waitFor(async () => (await app.execute("return document.querySelectorAll('#knowledgeList .knowledge-item').length")) === 3, 20000);

    for (const [width, height] of [[1280, 800], [900, 640]]) {
      await setWindow(app, width, height);
      await click(app, '#addKnowledgeBtn');
      await waitFor(() => app.execute("return document.getElementById('knowledgeModal').open"), 10000);
      const row = `#knowledgeModalList .knowledge-modal-item[data-id="${sources[1].id}"]`;
      const dialog = await nameBoxes(app, row, 'strong', '.knowledge-modal-actions button');
      assert.ok(dialog.right <= dialog.column + 0.5, `${width}x${height}: the name ends at ${dialog.right}, its column at ${dialog.column}`);
      assert.ok(dialog.right <= dialog.next, `${width}x${height}: the name ends at ${dialog.right}, "Aggiorna" starts at ${dialog.next}`);
      assert.equal(dialog.cut, true, `${width}x${height}: the name is cut with an ellipsis`);
      assert.deepEqual([dialog.text, dialog.title], [LONG, LONG]);
      await click(app, '#cancelKnowledge');
      await waitFor(async () => (await app.execute("return document.getElementById('knowledgeModal').open")) === false, 10000);
    }

    await setWindow(app, 1280, 800);
    const row = `#inspectorSources .inspector-source-item:nth-child(2)`;
    await waitFor(async () => (await app.execute('return document.querySelector(arguments[0] + " .inspector-source-name")?.textContent', [row])) === LONG, 10000);
    const inspector = await nameBoxes(app, row, '.inspector-source-name', '.inspector-source-files');
    assert.equal(inspector.cut, true, 'the Inspector cuts the name with an ellipsis');
    assert.deepEqual([inspector.text, inspector.title], [LONG, LONG]);
    assert.ok(inspector.right <= inspector.next, `the name ends at ${inspector.right}, the count starts at ${inspector.next}`);
    assert.ok(inspector.nextHeight < 1.5 * inspector.lineHeight, `the file count takes ${inspector.nextHeight} px, one line is ${inspector.lineHeight}`);
  } finally {
    await app.stop();
  }
});
