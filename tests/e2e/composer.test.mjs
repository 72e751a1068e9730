// The composer in the real application, written with the keyboard alone as a person types
// through WebDriver: a token completed from its first letters with Tab, a question after it, and
// Enter. The comparison command with no documents to compare is answered by the page's fixed
// answer, so the saved turn shows the directive applied without any server; a format tag goes
// to the stand-in server (on the page's default address, 127.0.0.1:8080) in the system prompt.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { shown, startApp, storedConversations as stored, type, waitFor } from './harness.mjs';
import { loggedRequests, portIsFree, startStandIn } from './stand_in.mjs';

const TAB = '\uE004';
const ENTER = '\uE007';
const ARROW_UP = '\uE013';

const composerValue = (app) => app.execute("return document.getElementById('composer').value");

test('"/conf", Tab, a question and Enter send a turn with the comparison directive applied', async () => {
  const app = await startApp();
  try {
    await waitFor(async () => (await app.execute("return document.getElementById('runtimeStatus').textContent")) === 'OFFLINE');
    await type(app, '#composer', '/conf');
    await waitFor(async () => (await shown(app, '#autocompletePopup.show .ac-id')).length > 0);
    assert.deepEqual(await shown(app, '#autocompletePopup .ac-id'), ['/confronta']);
    assert.equal(await app.execute("return document.getElementById('composer').getAttribute('aria-activedescendant')"), 'ac-option-0');

    await type(app, '#composer', TAB);
    assert.equal(await composerValue(app), '/confronta ');
    assert.equal(await app.execute('return document.activeElement.id'), 'composer', 'Tab accepted instead of moving the focus');
    assert.deepEqual(await shown(app, '#autocompletePopup .ac-item'), []);

    await type(app, '#composer', `Quanto vale la penale?${ENTER}`);
    await waitFor(async () => (await stored(app))[0]?.messages?.[1]?.status === 'complete');
    const [conversation] = await stored(app);
    const [question, answer] = conversation.messages;
    assert.deepEqual([question.text, question.runtimeText], ['/confronta Quanto vale la penale?', 'Quanto vale la penale?']);
    assert.equal(conversation.title, 'Quanto vale la penale?');
    assert.equal(answer.text, 'Confronto non eseguibile con rigore: sono necessari almeno due documenti distinti con evidenze recuperate.');
    assert.ok(
      answer.trace.some((entry) => entry.label === '[PIPELINE]' && entry.value === 'Confronto analitico'),
      JSON.stringify(answer.trace),
    );
    assert.equal(await composerValue(app), '');
    assert.deepEqual(await shown(app, '#conversation .bubble.user .mention.cmd'), ['/confronta']);

    // Up from the first suggestion wraps to the last; Enter takes it without sending.
    await type(app, '#composer', 'Poi #');
    await waitFor(async () => (await shown(app, '#autocompletePopup.show .ac-id')).length === 2);
    await type(app, '#composer', `${ARROW_UP}${ENTER}`);
    assert.equal(await composerValue(app), 'Poi #json ');
    assert.equal((await stored(app))[0].messages.length, 2, 'Enter on a suggestion sends nothing');
  } finally {
    await app.stop();
  }
});

test('a tag completed with Tab reaches the model request as its format instruction', async () => {
  await waitFor(() => portIsFree(8080), 60000, 200).catch(() => assert.fail('port 8080 is taken: this test needs it free'));
  const work = await mkdtemp(path.join(tmpdir(), 'velt-e2e-composer-'));
  after(() => rm(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }));
  const model = path.join(work, 'model.gguf');
  await writeFile(model, 'stand-in model\n');
  const requestLog = path.join(work, 'requests.jsonl');
  const server = await startStandIn({ model, port: 8080, control: { loadMs: 0, requestLog, reply: '| a | b |' }, controlFile: path.join(work, 'control.json') });
  const app = await startApp();
  try {
    await waitFor(async () => (await app.execute("return document.getElementById('runtimeStatus').textContent")) === 'PRONTO');
    await type(app, '#composer', 'Elenca le scadenze #tab');
    await waitFor(async () => (await shown(app, '#autocompletePopup.show .ac-id')).length > 0);
    assert.deepEqual(await shown(app, '#autocompletePopup .ac-id'), ['#tabella']);
    await type(app, '#composer', `${TAB}per mese${ENTER}`);
    await waitFor(async () => (await stored(app))[0]?.messages?.[1]?.status === 'complete');

    const [question] = (await stored(app))[0].messages;
    assert.deepEqual([question.text, question.runtimeText], ['Elenca le scadenze #tabella per mese', 'Elenca le scadenze per mese']);
    const chats = (await loggedRequests(requestLog)).filter((r) => r.path === '/v1/chat/completions');
    assert.equal(chats.length, 1);
    const { messages } = JSON.parse(chats[0].body);
    assert.deepEqual(messages[0], {
      role: 'system',
      content: "Sei un assistente AI professionale e utile integrato nell'interfaccia Velt. FORMATTAZIONE: restituisci i dati principali in una tabella Markdown.",
    });
    assert.deepEqual(messages.at(-1), { role: 'user', content: 'Elenca le scadenze per mese' });
  } finally {
    await app.stop();
    await server.stop();
  }
});
