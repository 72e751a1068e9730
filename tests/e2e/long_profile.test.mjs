// A profile after years of use, in the real application: 10,000 stored conversations, 200 of
// them holding 2,000 grounded answers with five excerpts each, written by a script in the form
// the page stores. The page opens it, answers one more question (development runtime), saves
// it, and a restart shows everything.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { storedConversations, storedJson } from '../../frontend/src/persistence/stored-form.js';
import { click, shown, startApp, type, waitFor } from './harness.mjs';
import { answerConversations, KEYS, manyConversations } from './long_profile.mjs';

const text = (app, id) => app.execute('return document.getElementById(arguments[0]).textContent', [id]);
const stored = (app) => app.execute('return localStorage.getItem(arguments[0])', [KEYS.conversations]);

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
  const value = storedJson(storedConversations(profile));
  // The profile's folder outlives the first start (a start without one removes its own).
  const dir = await mkdtemp(path.join(tmpdir(), 'velt-e2e-long-'));
  let app = await startApp({ dir });
  try {
    await waitFor(async () => ['OFFLINE', 'PRONTO'].includes(await text(app, 'runtimeStatus')), 60000);
    // The value goes in as the page writes it: a text of one byte per character.
    const written = await app.execute(
      `const t = arguments[1]; const b = new Uint8Array(t.length);
       for (let i = 0; i < t.length; i += 1) b[i] = t.charCodeAt(i);
       try { localStorage.setItem(arguments[0], new TextDecoder('windows-1252').decode(b)); return 'ok'; } catch (e) { return e.name; }`,
      [KEYS.conversations, value],
    );
    assert.equal(written, 'ok');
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
      const list = JSON.parse((await stored(app)) ?? '[]');
      const last = list.find((c) => c.id === 'chat-answers-0')?.messages.at(-1);
      return last && last.role === 'assistant' && last.status === 'complete';
    }, 120000);
    await waitFor(async () => (await text(app, 'send')) === '↑', 30000);

    await app.stop();
    app = await startApp({ dir });
    await openMock(app);
    const after = JSON.parse(await stored(app));
    assert.equal(after.length, 10000);
    assert.equal(after.flatMap((c) => c.messages).filter((m) => m.role === 'assistant').length, 2001);
    assert.equal(await app.execute('return document.querySelectorAll("#conversation .message").length'), 22);
    assert.match(await stored(app), /^[\u0000-\u007f\u00a0-\u00ff]*$/);
  } finally {
    await app.stop();
    await rm(dir, { recursive: true, force: true });
  }
});
