// The page's Document Store, following the runtime's mode.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRuntimeFeature } from '../../frontend/src/runtime/feature.js';
import { createRetrievalFeature } from '../../frontend/src/retrieval/feature.js';
import { fakeFeature, pageContext } from './page_dom.mjs';

function pageWith(search) {
  const page = pageContext();
  const runtime = createRuntimeFeature(page.ctx, { diagnostics: fakeFeature(), getSearch: () => search });
  return { ...page, documentStore: createRetrievalFeature(page.ctx, { runtime }) };
}

test('the page\'s Document Store holds the demo document only in mock mode', async () => {
  const mock = pageWith('?runtime=mock');
  assert.equal(mock.documentStore.has('doc-contract-2023'), true);
  assert.equal((await mock.documentStore.get('doc-contract-2023')).title, 'Contratto di Fornitura Servizi IT - 2023');
  const llama = pageWith('');
  assert.equal(llama.documentStore.has('doc-contract-2023'), false);
  assert.equal(await llama.documentStore.get('doc-contract-2023'), null);
});

test('the page store gives the thread back through the window timers while it indexes', async () => {
  const { documentStore, win, log } = pageWith('');
  // A clock that moves 10 ms on every reading ends a slice every few chunks.
  let time = 0;
  win.performance.now = () => (time += 10);
  const timeout = win.setTimeout.bind(win);
  let yields = 0;
  win.setTimeout = (fn, ms) => {
    yields += 1;
    return timeout(fn, ms);
  };
  const entries = Array.from({ length: 30 }, (_, i) => ({
    path: `/d/${i}.txt`,
    relativePath: `${i}.txt`,
    name: `${i}.txt`,
    text: `documento ${i}\n\n${'parola '.repeat(3000)}`,
  }));
  assert.deepEqual(await documentStore.indexSource({ id: 'k-1', name: 'Fonte' }, entries), { documentCount: 30, chunkCount: 420 });
  assert.ok(yields > 10, `${yields} yields`);
  assert.equal(documentStore.listBySource('k-1').length, 30);
  assert.deepEqual(log.lines, []);
});
