// The grown profile of the start-up benchmarks: 1,000 conversations, 200 of them holding 2,000
// grounded answers (ten turns each, five-excerpt traces as the chat flow stores them), and 20
// knowledge folders of 10 files (TXT and Markdown, about 25,000 characters each), all active.
// It is built in the real application, through the page's own stores: one start with
// --automation on the profile folder `dir` (the XDG folders and HOME the harness and
// startup_bench give a profile), the folders granted as a user grants them (the folder dialog,
// answered by the automation-only pick hook, on their common parent), the page's conversation
// and knowledge stores (bundled from their sources) saving the lists into the web view's own
// storage; then a second start reads them back through the same stores. Resolves to what the
// second start found.
//
// As a program: node tests/bench/grown_profile.mjs <profile folder> (startup_bench --grown runs it).
import { mkdir, writeFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { documentText, seededRandom } from '../frontend/retrieval_corpus.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(path.join(repo, 'frontend', 'package.json'));

export const GROWN = Object.freeze({ answers: 2000, perConversation: 10, conversations: 1000, folders: 20, filesPerFolder: 10, charsPerFile: 25000 });

async function writeFolders(root) {
  const random = seededRandom(44);
  const folders = [];
  for (let f = 0; f < GROWN.folders; f += 1) {
    const folder = path.join(root, `cartella-${f + 1}`);
    await mkdir(folder, { recursive: true });
    for (let i = 0; i < GROWN.filesPerFolder; i += 1) {
      const size = Math.round(GROWN.charsPerFile * (0.5 + random()));
      await writeFile(path.join(folder, `nota-${i + 1}.${i % 3 === 0 ? 'md' : 'txt'}`), documentText(random, size));
    }
    folders.push(folder);
  }
  return folders;
}

// The page's stores and the profile's generators, bundled as window.__grown.
async function pageBundle() {
  const { build } = require('esbuild');
  const contents = [
    `export { createConversationStore, createKnowledgeStore } from ${JSON.stringify(path.join(repo, 'frontend', 'src', 'persistence', 'stores.js'))};`,
    `export { answerConversations, manyConversations } from ${JSON.stringify(path.join(repo, 'tests', 'e2e', 'long_profile.mjs'))};`,
  ].join('\n');
  const out = await build({
    stdin: { contents, resolveDir: repo, loader: 'js' },
    bundle: true, format: 'iife', globalName: '__grown', write: false, target: 'es2022',
  });
  return `${out.outputFiles[0].text}; window.__grown = __grown;`;
}

// Runs in the page: saves the lists through the stores and reports what was saved.
const SAVE = `
  const done = arguments[arguments.length - 1];
  const [folders, sizes] = arguments;
  const { createConversationStore, createKnowledgeStore, answerConversations, manyConversations } = window.__grown;
  const deps = { storage: window.localStorage, indexedDB: window.indexedDB, toast: () => {}, log: console, now: () => Date.now(), random: () => Math.random() };
  const now = Date.now();
  const answered = answerConversations(sizes.answers, sizes.perConversation, { newest: now });
  const small = manyConversations(sizes.conversations - answered.length, { newest: now - 1000 * 24 * 3600 * 1000 });
  const sources = folders.map((folder, i) => ({
    id: 'k-' + now + '-' + i.toString(36), name: 'Cartella ' + (i + 1), path: folder, scope: 'recursive', status: 'ready',
    files: sizes.filesPerFolder, active: true, updatedAt: now - i, lastIndexedAt: now - i, errorCode: null, sourceToken: '@Cartella_' + (i + 1),
  }));
  (async () => {
    const savedConversations = await createConversationStore(deps).save([...answered, ...small]);
    const savedSources = await createKnowledgeStore(deps).save(sources);
    return { savedConversations, savedSources };
  })().then(done, (error) => done({ error: String(error) }));`;

// Runs in the page: what the stores read back.
const READ = `
  const done = arguments[arguments.length - 1];
  const { createConversationStore, createKnowledgeStore } = window.__grown;
  const deps = { storage: window.localStorage, indexedDB: window.indexedDB, toast: () => {}, log: console, now: () => Date.now(), random: () => Math.random() };
  (async () => {
    const conversations = await createConversationStore(deps).list();
    const sources = await createKnowledgeStore(deps).list();
    return {
      conversations: conversations.length,
      answers: conversations.reduce((sum, c) => sum + c.messages.filter((m) => m.role === 'assistant').length, 0),
      sources: sources.length,
    };
  })().then(done, (error) => done({ error: String(error) }));`;

export async function buildGrownProfile(dir) {
  const { startApp, waitFor } = await import('../e2e/harness.mjs');
  const archive = path.join(dir, 'archivio');
  const folders = await writeFolders(archive);
  const bundle = await pageBundle();
  const ready = (app) => waitFor(async () => ['OFFLINE', 'PRONTO'].includes(await app.execute("return document.getElementById('runtimeStatus').textContent")), 120000);
  const first = await startApp({ dir, env: { VELT_TEST_PICK_FOLDER: archive } });
  try {
    await first.command('POST', '/timeouts', { script: 600000 });
    await ready(first);
    const picked = await first.invoke('plugin:dialog|open', { options: { directory: true, multiple: false, recursive: true } });
    if (!picked.ok || picked.value !== archive) throw new Error(`the folder grant failed: ${JSON.stringify(picked)}`);
    await first.execute(bundle);
    const saved = await first.executeAsync(SAVE, [folders, GROWN]);
    if (saved.error || !saved.savedConversations || !saved.savedSources) throw new Error(`the grown profile was not saved: ${JSON.stringify(saved)}`);
  } finally {
    await first.stop();
  }
  const second = await startApp({ dir });
  try {
    await second.command('POST', '/timeouts', { script: 600000 });
    await ready(second);
    await second.execute(bundle);
    const found = await second.executeAsync(READ);
    if (found.error) throw new Error(found.error);
    if (found.sources !== GROWN.folders || found.conversations !== GROWN.conversations) {
      throw new Error(`the grown profile read back differs: ${JSON.stringify(found)}`);
    }
    return found;
  } finally {
    await second.stop();
  }
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  if (process.argv.length !== 3) {
    console.error('usage: node tests/bench/grown_profile.mjs <profile folder>');
    process.exit(2);
  }
  console.log(`grown profile: ${JSON.stringify(await buildGrownProfile(path.resolve(process.argv[2])))}`);
}
