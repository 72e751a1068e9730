// The send button and the keyboard focus in the real window, driven through WebDriver's pointer
// and key actions. The page runs with the development runtime (the address's "?runtime=mock"),
// whose answers stream for a couple of seconds. A double click on send sends once and leaves the
// answer running; a deliberate click, Enter or Space on Stop stops it. The focus never falls to
// the page's body: an opened history item keeps it, a deleted one hands it to the next item (the
// list's first, or "Nuova conversazione" when none is left), a sent question hands it to Stop
// while the composer is disabled and back to the composer at the end; the composer's box shows
// the focus ring while the composer has the focus.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { click, startApp, storedConversations as stored, type, waitFor } from './harness.mjs';

const CONVERSATIONS = 'velt-chat-conversations-v1';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const TAB = '\uE004';
const ENTER = '\uE007';
const SHIFT = '\uE008';
const NOW = Date.now();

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

const seeded = (titles) =>
  titles.map((title, i) => ({
    id: `chat-${NOW - i * 60000}-seed${i}`,
    title,
    preview: `Anteprima ${title}`,
    updatedAt: NOW - i * 60000,
    messages: [
      { role: 'user', text: `Domanda ${title}`, timestamp: NOW - i * 60000 },
      { role: 'assistant', text: `Risposta ${title}`, timestamp: NOW - i * 60000, status: 'complete', trace: [], citations: [] },
    ],
  }));

// Enter on the focused delete button of `title`, and yes to the question it puts. The key's action
// is answered once the question is, so it is sent first and awaited after.
async function deleteByEnter(app, title) {
  assert.equal(await focused(app), `Elimina ${title}`);
  const pressed = press(app, [ENTER]);
  await waitFor(() => app.command('GET', '/alert/text').catch(() => null), 10000);
  assert.equal(await app.command('GET', '/alert/text'), `Eliminare la conversazione “${title}”?`);
  await app.command('POST', '/alert/accept', {});
  await pressed;
  await waitFor(async () => !(await stored(app)).some((c) => c.title === title), 10000);
}

test('the keyboard in the history: an opened item keeps the focus, a deleted one hands it to the next item, the first, then "Nuova conversazione"', async () => {
  const app = await mockApp(seeded(['Alfa', 'Beta', 'Gamma']));
  try {
    await click(app, '#historySearch');
    await press(app, [TAB]);
    assert.equal(await focused(app), 'Apri conversazione Alfa');
    await press(app, [TAB, TAB]);
    assert.equal(await focused(app), 'Apri conversazione Beta');
    await press(app, [ENTER]);
    await waitFor(async () => (await app.execute("return document.querySelector('#historyList .history-item.active')?.getAttribute('aria-label')")) === 'Apri conversazione Beta', 10000);
    assert.equal(await app.execute("return document.querySelector('#conversation .bubble.user .text-content').textContent"), 'Domanda Beta');
    assert.equal(await focused(app), 'Apri conversazione Beta', 'the opened item keeps the focus');
    assert.equal(await app.execute("return document.activeElement.classList.contains('active')"), true);

    // Its delete button is the next stop; deleting hands the focus to the next item.
    await press(app, [TAB]);
    await deleteByEnter(app, 'Beta');
    assert.equal(await focused(app), 'Apri conversazione Gamma');

    // The last item of the list: the focus goes to the list's first.
    await press(app, [TAB]);
    await deleteByEnter(app, 'Gamma');
    assert.equal(await focused(app), 'Apri conversazione Alfa');

    // None left: "Nuova conversazione".
    await press(app, [TAB]);
    await deleteByEnter(app, 'Alfa');
    assert.equal(await focused(app), 'newChat');
    assert.equal(await text(app, 'newChat'), '＋ Nuova conversazione');
  } finally {
    await app.stop();
  }
});

test('Enter in the composer hands the focus to Stop while the composer is disabled, and back to the composer at the end', async () => {
  const app = await mockApp();
  try {
    // Where the focus stood each time the composer was disabled or enabled again.
    await app.execute(`
      window.__composerTurns = [];
      const composer = document.getElementById('composer');
      new MutationObserver(() => window.__composerTurns.push([composer.disabled, document.activeElement?.id || document.activeElement?.tagName]))
        .observe(composer, { attributes: true, attributeFilter: ['disabled'] });`);
    await click(app, '#composer');
    await type(app, '#composer', `Una domanda${ENTER}`);
    await waitFor(async () => (await answerTo(app, 'Una domanda'))?.status === 'complete', 30000);
    await waitFor(async () => (await app.execute("return document.getElementById('composer').disabled")) === false, 10000);
    const turns = await app.execute('return window.__composerTurns');
    assert.deepEqual(turns[0], [true, 'send'], `while the answer streams the focus is on Stop: ${JSON.stringify(turns)}`);
    assert.equal(turns.at(-1)[0], false);
    await waitFor(async () => (await focused(app)) === 'composer', 10000).catch(() => {});
    assert.equal(await focused(app), 'composer');

    // Enter on Stop, reached so, stops the next answer.
    await type(app, '#composer', `Un'altra domanda${ENTER}`);
    await waitFor(async () => (await sendLabel(app)) === 'Interrompi generazione', 10000);
    assert.equal(await focused(app), 'send');
    await press(app, [ENTER]);
    await waitFor(async () => ['complete', 'cancelled'].includes((await answerTo(app, "Un'altra domanda"))?.status), 30000);
    assert.equal((await answerTo(app, "Un'altra domanda")).status, 'cancelled');
    await waitFor(async () => (await focused(app)) === 'composer', 10000).catch(() => {});
    assert.equal(await focused(app), 'composer');
  } finally {
    await app.stop();
  }
});

test('the composer\'s box shows the focus ring while the composer has the focus', async () => {
  const app = await mockApp();
  const ring = () =>
    app.execute(`const s = getComputedStyle(document.getElementById('composerBox'));
      return s.outlineStyle === 'none' ? 'none' : [s.outlineStyle, s.outlineWidth, s.outlineColor].join(' ')`);
  const good = () =>
    app.execute(`const probe = document.createElement('span'); probe.style.color = 'var(--good)'; document.body.append(probe);
      const color = getComputedStyle(probe).color; probe.remove(); return color;`);
  try {
    assert.equal(await ring(), 'none');
    await click(app, '#composer');
    assert.equal(await focused(app), 'composer');
    assert.equal(await ring(), `solid 2px ${await good()}`);
    // The box's own buttons show their own ring, not the box's.
    await press(app, [TAB]);
    assert.equal(await focused(app), 'attach');
    assert.equal(await ring(), 'none');
    await press(app, [TAB], SHIFT);
    assert.equal(await focused(app), 'composer');
    assert.equal(await ring(), `solid 2px ${await good()}`);
    await press(app, [TAB], SHIFT);
    assert.notEqual(await focused(app), 'composer');
    assert.equal(await ring(), 'none');
  } finally {
    await app.stop();
  }
});
