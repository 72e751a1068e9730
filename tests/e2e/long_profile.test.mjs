// A profile after years of use, in the real application: 10,000 stored conversations, 200 of
// them holding 2,000 grounded answers with five excerpts each, built by a script and brought in
// through the page's import. The page opens it, answers one more question (development runtime), saves
// it, and a restart shows everything. 2,000 stored knowledge folders: the sidebar draws the folders
// in view, scrolls under the wheel to the last one, and that one switches off.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { click, element, importHistory, shown, startApp, storedConversations, type, waitFor } from './harness.mjs';
import { answerConversations, KEYS, knowledgeSources, manyConversations } from './long_profile.mjs';

const text = (app, id) => app.execute('return document.getElementById(arguments[0]).textContent', [id]);

// Opens the page again in the development runtime's mode and waits until the boot has drawn
// the history and the open conversation.
async function openMock(app) {
  const address = await app.command('GET', '/url');
  await app.command('POST', '/url', { url: `${address.split('?')[0]}?runtime=mock` });
  await waitFor(
    async () => app.execute('return document.querySelectorAll("#historyList .history-item").length > 0 && document.querySelectorAll("#conversation .message").length > 0'),
    300000,
  );
}

test('10,000 conversations with 2,000 grounded answers open, save one more answer and survive a restart', async () => {
  const now = Date.now();
  const answers = answerConversations(2000, 10, { newest: now });
  const profile = [...answers, ...manyConversations(10000 - answers.length, { newest: now - 300 * 24 * 3600 * 1000 })];
  // The profile's folder outlives the first start (a start without one removes its own).
  const dir = await mkdtemp(path.join(tmpdir(), 'velt-e2e-long-'));
  const file = path.join(dir, 'cronologia.json');
  await writeFile(file, JSON.stringify({ exportedAt: new Date(now).toISOString(), app: 'Chat locale — Velt', version: 2, conversations: profile }));
  let app = await startApp({ dir });
  try {
    await waitFor(async () => ['OFFLINE', 'PRONTO'].includes(await text(app, 'runtimeStatus')), 60000);
    // The profile comes in as a person brings it: an export file chosen for the import.
    assert.equal(await importHistory(app, file), '10000 conversazione/i importata/e');
    await openMock(app);
    await openMock(app);

    assert.equal((await shown(app, '#historyList .history-item-title'))[0], 'Verifica contratto chat-answers-0');
    assert.equal(await app.execute('return document.querySelectorAll("#conversation .message").length'), 20);
    assert.deepEqual((await shown(app, '#conversation .trace-snippet summary')).slice(0, 2), ['Estratto da: contratto-1.md▾', 'Estratto da: contratto-2.md▾']);
    assert.equal(await app.execute('return document.getElementById("composer").disabled'), false);

    await type(app, '#historySearch', 'pratica 9');
    await waitFor(async () => (await shown(app, '#historyList .history-item-title')).includes('Pratica 9'), 30000);
    await app.execute('const s = document.getElementById("historySearch"); s.value = ""; s.dispatchEvent(new Event("input"));');

    await type(app, '#composer', '@Archivio_Locale a quanto ammonta il risarcimento per inadempienza?');
    await click(app, '#send');
    await waitFor(async () => {
      const last = await storedConversations(app, (list) => list.find((c) => c.id === 'chat-answers-0')?.messages.at(-1) ?? null);
      return last && last.role === 'assistant' && last.status === 'complete';
    }, 120000);
    await waitFor(async () => (await text(app, 'send')) === '↑', 30000);

    await app.stop();
    app = await startApp({ dir });
    await openMock(app);
    const after = await storedConversations(app, (list) => [list.length, list.flatMap((c) => c.messages).filter((m) => m.role === 'assistant').length]);
    assert.deepEqual(after, [10000, 2001]);
    assert.equal(await app.execute('return document.querySelectorAll("#conversation .message").length'), 22);
  } finally {
    await app.stop();
    await rm(dir, { recursive: true, force: true });
  }
});

// Turns the mouse wheel by `deltaY` pixels with the pointer over the element `css`.
async function wheel(app, css, deltaY) {
  const origin = { 'element-6066-11e4-a52e-4f735466cecf': await element(app, css) };
  await app.command('POST', '/actions', {
    actions: [{ type: 'wheel', id: 'wheel', actions: [{ type: 'scroll', x: 0, y: 0, deltaX: 0, deltaY, duration: 0, origin }] }],
  });
  await app.command('DELETE', '/actions');
}

test('2,000 knowledge folders: the sidebar scrolls to the last one under the wheel and it switches off', async () => {
  const sources = knowledgeSources(2000);
  const last = sources.at(-1);
  const app = await startApp();
  try {
    await waitFor(async () => ['OFFLINE', 'PRONTO'].includes(await text(app, 'runtimeStatus')), 60000);
    await app.execute('localStorage.setItem(arguments[0], arguments[1])', [KEYS.knowledge, JSON.stringify(sources)]);
    const address = await app.command('GET', '/url');
    await app.command('POST', '/url', { url: `${address.split('?')[0]}?runtime=mock` });
    await waitFor(async () => (await shown(app, '#knowledgeList .knowledge-name'))[0] === 'Cartella 0', 60000);
    const drawn = () => app.execute('return document.querySelectorAll("#knowledgeList .knowledge-item").length');
    assert.ok((await drawn()) <= 120, `${await drawn()} folders drawn of 2,000`);

    const row = `#knowledgeList .knowledge-item[data-id="${last.id}"]`;
    const lastShown = () =>
      app.execute(
        `const row = document.querySelector(arguments[0]); const list = document.getElementById('knowledgeList');
         if (!row) return false;
         const r = row.getBoundingClientRect(), l = list.getBoundingClientRect();
         return r.top >= l.top - 1 && r.bottom <= l.bottom + 1;`,
        [row],
      );
    await waitFor(async () => {
      if (await lastShown()) return true;
      await wheel(app, '#knowledgeList', 20000);
      return false;
    }, 120000, 100);
    assert.equal(await app.execute('return document.querySelector(arguments[0]).textContent', [`${row} .knowledge-name`]), 'Cartella 1999');
    assert.ok((await drawn()) <= 120, `${await drawn()} folders drawn at the end of the list`);

    await click(app, `${row} button[data-action="toggle"]`);
    await waitFor(async () => (await text(app, 'toast')) === 'Cartella disattivata', 30000);
    const stored = JSON.parse(await app.execute('return localStorage.getItem(arguments[0])', [KEYS.knowledge]));
    assert.equal(stored.find((source) => source.id === last.id).active, false);
    assert.equal(stored.filter((source) => source.active).length, 1999);
    assert.deepEqual(
      await app.execute('const row = document.querySelector(arguments[0]); return [row.className, row.querySelector("[data-action=toggle]").textContent]', [row]),
      ['knowledge-item inactive', '+'],
    );
  } finally {
    await app.stop();
  }
});
