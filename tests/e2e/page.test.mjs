// The page in the real application: it boots with the shell's facts, and a conversation saved
// in its storage before a restart is there after it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startApp, storedConversations, waitFor } from './harness.mjs';

const dir = await mkdtemp(path.join(tmpdir(), 'velt-e2e-page-'));
after(() => rm(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }));

const KEY = 'velt-chat-conversations-v1';
const conversation = {
  id: 'chat-1700000000000-abc123',
  title: 'Contratti in scadenza',
  preview: 'Quali contratti scadono?',
  updatedAt: 1700000000000,
  messages: [{ role: 'user', text: 'Quali contratti scadono?', timestamp: 1700000000000 }],
};

const booted = (app) =>
  waitFor(async () => (await app.execute("return document.getElementById('systemMeta')?.textContent || ''")).endsWith('LINUX'));

// The conversation is written as the earlier page kept it, under its local-storage key: the next
// start takes it into the page's database and removes the key.
test('the page boots and keeps a saved conversation across a restart', async () => {
  let app = await startApp({ dir });
  try {
    await booted(app);
    assert.equal(await app.execute("return document.getElementById('systemMeta').textContent"), '0.9.9-beta.1 BETA · Local-first · LINUX');
    await app.execute('localStorage.setItem(arguments[0], arguments[1])', [KEY, JSON.stringify([conversation])]);
  } finally {
    await app.stop();
  }
  app = await startApp({ dir });
  try {
    await booted(app);
    await waitFor(async () => (await storedConversations(app)).length === 1);
    const stored = await storedConversations(app);
    assert.equal(await app.execute('return localStorage.getItem(arguments[0])', [KEY]), null);
    assert.equal(stored.length, 1);
    assert.equal(stored[0].id, conversation.id);
    assert.equal(stored[0].title, 'Contratti in scadenza');
    assert.equal(stored[0].messages[0].text, 'Quali contratti scadono?');
  } finally {
    await app.stop();
  }
});
