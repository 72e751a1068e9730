// The page (jsdom) with its real runtime client, Document Store, composer, conversation and chat
// features over a fake inference server: `completions({ signal })` answers each chat request.
// `documents` are indexed under `source` before the boot.
import { boot } from '../../frontend/src/boot.js';
import { createRuntimeFeature } from '../../frontend/src/runtime/feature.js';
import { createRetrievalFeature } from '../../frontend/src/retrieval/feature.js';
import { createChatView } from '../../frontend/src/chat/view.js';
import { createComposerView } from '../../frontend/src/composer/view.js';
import { createConversationView } from '../../frontend/src/conversation/view.js';
import { createPageRenderer } from '../../frontend/src/ui/renderer.js';
import { FakeClock, fakeFetch, jsonResponse, modelList } from './runtime_support.mjs';
import { fakeFeature, pageContext, pageFeatures } from './page_dom.mjs';

export async function featurePage({ storage, indexedDB, documents = [], source, completions }) {
  const page = pageContext({ storage, indexedDB });
  const { ctx } = page;
  const server = fakeFetch({
    '/health': () => jsonResponse({ status: 'ok' }),
    '/v1/models': () => jsonResponse(modelList()),
    '/v1/chat/completions': completions,
  });
  const diagnostics = fakeFeature();
  const runtime = createRuntimeFeature(ctx, { diagnostics, runtimeFetch: server.runtimeFetch, timers: new FakeClock(), getSearch: () => '' });
  const documentStore = createRetrievalFeature(ctx, { runtime });
  if (documents.length > 0) await documentStore.indexSource(source, documents);
  const composer = createComposerView(ctx, { onSubmit: () => chat.sendMessage() });
  const conversation = createConversationView(ctx, { documentStore, composer, renderMarkdown: createPageRenderer(ctx.window) });
  const chat = createChatView(ctx, { runtime, documentStore, diagnostics, composer, conversation });
  const features = pageFeatures(ctx, { runtime, conversation, chat, composer, diagnostics });
  await boot(ctx, features);
  return { ...page, documentStore, conversation, server, features: Object.fromEntries(features) };
}
