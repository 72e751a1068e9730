// The send button in the real window, driven through WebDriver's pointer and key actions. The
// page runs with the development runtime (the address's "?runtime=mock"), whose answers stream for
// a couple of seconds. A double click on send sends once and leaves the answer running; a
// deliberate click, Enter or Space on Stop stops it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { click, startApp, type, waitFor } from './harness.mjs';

const CONVERSATIONS = 'velt-chat-conversations-v1';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const ENTER = '\uE007';

const stored = async (app) => JSON.parse((await app.execute('return localStorage.getItem(arguments[0])', [CONVERSATIONS])) ?? '[]');
const text = (app, id) => app.execute('return document.getElementById(arguments[0]).textContent', [id]);
// What has the focus: its id, else its accessible name, else its tag.
const focused = (app) =>
  app.execute('const a = document.activeElement; return a ? a.id || a.getAttribute("aria-label") || a.tagName : null');

// The application in the development runtime's mode, with `conversations` stored before its page
// is loaded again.
async function mockApp(conversations = []) {
  const app = await startApp();
  await waitFor(async () => ['OFFLINE', 'PRONTO'].includes(await text(app, 'runtimeStatus')), 20000);
  await app.execute('localStorage.setItem(arguments[0], arguments[1])', [CONVERSATIONS, JSON.stringify(conversations)]);
  const address = await app.command('GET', '/url');
  await app.command('POST', '/url', { url: `${address.split('?')[0]}?runtime=mock` });
  await waitFor(async () => (await text(app, 'runtimeStatus')) === 'SIMULATO', 20000);
  await waitFor(async () => (await app.execute("return document.querySelectorAll('#historyList .history-item').length")) === conversations.length, 20000);
  return app;
}

// Keys pressed and released in turn, each with `modifier` held when one is given.
async function press(app, keys, modifier = null) {
  const actions = [];
  if (modifier) actions.push({ type: 'keyDown', value: modifier });
  for (const key of keys) actions.push({ type: 'keyDown', value: key }, { type: 'keyUp', value: key });
  if (modifier) actions.push({ type: 'keyUp', value: modifier });
  await app.command('POST', '/actions', { actions: [{ type: 'key', id: 'keys', actions }] });
  await app.command('DELETE', '/actions');
}

// `presses` clicks in a row on an element's centre, as fast as the driver gives them.
async function clickTimes(app, css, presses) {
  const id = (await app.command('POST', '/element', { using: 'css selector', value: css }))[ELEMENT];
  const clicks = Array.from({ length: presses }, () => [{ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }]).flat();
  await app.command('POST', '/actions', {
    actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', duration: 0, origin: { [ELEMENT]: id }, x: 0, y: 0 }, ...clicks] }],
  });
  await app.command('DELETE', '/actions');
}

const answerTo = async (app, question) => {
  const messages = (await stored(app)).flatMap((c) => c.messages);
  const at = messages.findIndex((m) => m.role === 'user' && m.text === question);
  return at === -1 ? null : messages[at + 1] ?? null;
};
const shownAnswer = (app) => app.execute("return [...document.querySelectorAll('#conversation .bubble:not(.user) .text-content')].at(-1)?.textContent ?? ''");
const sendLabel = (app) => app.execute("return document.getElementById('send').getAttribute('aria-label')");

test('a double click on send sends once and the answer runs to its end; a later click, Enter or Space on Stop stops it', async () => {
  const app = await mockApp();
  try {
    await type(app, '#composer', 'Prima domanda');
    await clickTimes(app, '#send', 2);
    await waitFor(async () => ['complete', 'cancelled'].includes((await answerTo(app, 'Prima domanda'))?.status), 30000);
    const first = await answerTo(app, 'Prima domanda');
    assert.equal(first.status, 'complete', `the answer ended ${first.status} with ${JSON.stringify(first.text)}`);
    assert.ok(first.text.startsWith('Richiesta ricevuta.'), first.text);
    assert.equal((await stored(app))[0].messages.length, 2, 'one question sent');
    await waitFor(async () => (await sendLabel(app)) === 'Invia messaggio', 10000);

    for (const [question, stop] of [
      ['Seconda domanda', () => click(app, '#send')],
      ['Terza domanda', () => press(app, [ENTER])],
      ['Quarta domanda', () => press(app, [' '])],
    ]) {
      await type(app, '#composer', question);
      await click(app, '#send');
      // Well past a double click's time: a good part of the answer is shown.
      await waitFor(async () => (await sendLabel(app)) === 'Interrompi generazione' && (await shownAnswer(app)).split(/\s+/).length >= 25, 20000);
      assert.equal(await focused(app), 'send', `${question}: the clicked button has the focus`);
      await stop();
      await waitFor(async () => ['complete', 'cancelled'].includes((await answerTo(app, question))?.status), 30000);
      assert.equal((await answerTo(app, question)).status, 'cancelled', question);
      await waitFor(async () => (await sendLabel(app)) === 'Invia messaggio', 10000);
    }
  } finally {
    await app.stop();
  }
});
