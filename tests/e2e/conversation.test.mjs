// The conversation view in the real application, driven as a person drives it. The page runs
// with the development runtime (the address's "?runtime=mock"), whose archive holds the demo
// contract: a question to the archive is answered from it with a citation, and the citation
// opens the Document Viewer with the cited passage marked. Then the history: two conversations,
// moving between them, searching them, and deleting one after the confirmation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { click, shown, startApp, storedConversations as stored, type, waitFor } from './harness.mjs';

const PASSAGE = 'In caso di inadempienza, la parte lesa ha diritto a un risarcimento pari al 10% del valore del contratto, previa notifica entro 30 giorni.';

const text = (app, id) => app.execute('return document.getElementById(arguments[0]).textContent', [id]);
const hidden = (app, id) => app.execute('return document.getElementById(arguments[0]).hidden', [id]);

// The application with its page reloaded in the development runtime's mode.
async function mockApp() {
  const app = await startApp();
  await waitFor(async () => ['OFFLINE', 'PRONTO'].includes(await text(app, 'runtimeStatus')), 20000);
  const address = await app.command('GET', '/url');
  await app.command('POST', '/url', { url: `${address.split('?')[0]}?runtime=mock` });
  await waitFor(async () => (await text(app, 'runtimeStatus')) === 'SIMULATO', 20000);
  return app;
}

// Types a question, sends it, and waits until the answer of the open conversation is saved.
async function ask(app, question, answers) {
  await type(app, '#composer', question);
  await click(app, '#send');
  await waitFor(async () => {
    const open = (await stored(app)).find((c) => c.messages.some((m) => m.text === question));
    return open && open.messages.filter((m) => m.role === 'assistant' && m.status === 'complete').length === answers;
  }, 30000);
  await waitFor(async () => (await text(app, 'send')) === '↑', 10000);
}

test('a citation of an answer from the archive opens the viewer with the passage marked', async () => {
  const app = await mockApp();
  try {
    await ask(app, '@Archivio_Locale a quanto ammonta il risarcimento per inadempienza?', 1);
    assert.deepEqual(await shown(app, '#conversation .citation-list .citation'), ['Contratto_Fornitura_2023.pdf · Pagina 4']);
    assert.deepEqual(await shown(app, '#conversation .trace-snippet summary'), ['Estratto da: Contratto_Fornitura_2023.pdf▾']);
    assert.equal(await text(app, 'lastSourceTitle'), 'Contratto_Fornitura_2023.pdf');
    assert.equal(await text(app, 'lastSourceMeta'), 'Pagina 4 · Estratto chunk-article-3');

    await click(app, '#conversation button.citation');
    await waitFor(async () => (await app.execute('return document.activeElement && document.activeElement.id')) === 'dvBody', 10000);
    assert.equal(await hidden(app, 'docViewer'), false);
    assert.equal(await hidden(app, 'defaultInspector'), true);
    assert.equal(await text(app, 'dvTitle'), 'Contratto di Fornitura Servizi IT - 2023');
    assert.deepEqual(await shown(app, '#dvBadges .doc-badge'), ['id: DOC-8892', 'pagine: 12', 'autore: Ufficio Legale', 'data: 12-10-2023', 'pagina: 4']);
    assert.deepEqual(await shown(app, '#dvBody mark'), [PASSAGE]);
    assert.ok((await text(app, 'dvBody')).startsWith('Articolo 1. Premesse\n'));

    await click(app, '#closeDocBtn');
    assert.equal(await hidden(app, 'docViewer'), true);
    assert.equal(await hidden(app, 'defaultInspector'), false);
  } finally {
    await app.stop();
  }
});

test('moving between conversations, searching them, and deleting one after confirming', async () => {
  const app = await mockApp();
  try {
    await ask(app, 'Prima domanda sulla fornitura', 1);
    await click(app, '#newChat');
    await ask(app, 'Seconda domanda sul recesso', 1);
    const titles = () => shown(app, '#historyList .history-item-title');
    assert.deepEqual(await titles(), ['Seconda domanda sul recesso', 'Prima domanda sulla fornitura']);
    assert.deepEqual(await shown(app, '#historyList .history-group'), ['Oggi']);
    assert.deepEqual(await shown(app, '#historyList .history-item.active .history-item-title'), ['Seconda domanda sul recesso']);

    await click(app, '#historyList .history-item:not(.active)');
    assert.deepEqual(await shown(app, '#conversation .bubble.user .text-content'), ['Prima domanda sulla fornitura']);
    assert.deepEqual(await shown(app, '#historyList .history-item.active .history-item-title'), ['Prima domanda sulla fornitura']);

    await type(app, '#historySearch', 'recesso');
    assert.deepEqual(await titles(), ['Seconda domanda sul recesso']);
    await type(app, '#historySearch', ' assente');
    assert.deepEqual(await titles(), []);
    assert.equal(await hidden(app, 'historyEmpty'), false);
    await app.execute("const s = document.getElementById('historySearch'); s.value = ''; s.dispatchEvent(new Event('input'));");
    assert.equal((await titles()).length, 2);

    // The first deletion is declined, the second confirmed.
    await click(app, '#historyList .history-item.active .history-item-delete');
    await waitFor(() => app.command('GET', '/alert/text').catch(() => null), 10000);
    assert.equal(await app.command('GET', '/alert/text'), 'Eliminare la conversazione “Prima domanda sulla fornitura”?');
    await app.command('POST', '/alert/dismiss', {});
    assert.equal((await stored(app)).length, 2);
    await click(app, '#historyList .history-item.active .history-item-delete');
    await waitFor(() => app.command('GET', '/alert/text').catch(() => null), 10000);
    await app.command('POST', '/alert/accept', {});
    await waitFor(async () => (await stored(app)).length === 1, 10000);
    assert.equal((await stored(app))[0].title, 'Seconda domanda sul recesso');
    await waitFor(async () => (await text(app, 'toast')) === 'Conversazione eliminata', 10000);
    assert.deepEqual(await titles(), ['Seconda domanda sul recesso']);
    assert.deepEqual(await shown(app, '#conversation .bubble.user .text-content'), ['Seconda domanda sul recesso'], 'the remaining one is open');
  } finally {
    await app.stop();
  }
});
