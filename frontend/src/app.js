// Composition root of the page: it builds the features, each from the page context and the
// features it calls (passed in, so calls go one way), and lists them in the order the boot binds
// their handlers. Logic lives in the feature folders (see README.md beside this file).
import { startPage, whenParsed } from './page.js';
import { createRuntimeConfig } from './runtime/config.js';
import { createRuntimeFeature } from './runtime/feature.js';
import { createRetrievalFeature } from './retrieval/feature.js';
import { createDirectivesView } from './context/view.js';
import { catalogueEntry, MANAGED_MODEL_ID } from './models/catalogue.js';
import { createModelsView } from './models/view.js';
import { createChatView } from './chat/view.js';
import { createConversationView } from './conversation/view.js';
import { createHistoryActions } from './conversation/history-actions.js';
import { createComposerView } from './composer/view.js';
import { createKnowledgeView } from './knowledge/view.js';
import { createDiagnosticsView } from './diagnostics/view.js';
import { createDeferredRenderer } from './ui/deferred-renderer.js';
import { createMarkdownRenderer } from './ui/markdown.js';
import { bindDrawers } from './ui/drawers.js';
import { createSettings } from './ui/settings.js';
import { bindTheme } from './ui/theme.js';

// The page's features as `[name, feature]`, in the order their `bind()` is called.
export function createFeatures(ctx) {
  const runtimeConfig = createRuntimeConfig();
  const diagnostics = createDiagnosticsView(ctx, { runtimeConfig });
  const runtime = createRuntimeFeature(ctx, { config: runtimeConfig, diagnostics });
  const documentStore = createRetrievalFeature(ctx, { runtime });
  // Enter in the composer sends through the chat, which is built from the composer below.
  const composer = createComposerView(ctx, { onSubmit: () => chat.sendMessage() });
  // The Markdown renderer and the sanitiser load when the first answer is drawn, or once the page
  // is booted, whichever comes first: the first screen does not need them.
  const renderer = createDeferredRenderer({
    load: () => import('./ui/renderer.js').then((module) => module.createPageRenderer(ctx.window)),
    fallback: createMarkdownRenderer({ document: ctx.document }),
    log: ctx.log,
  });
  const conversation = createConversationView(ctx, {
    documentStore,
    composer,
    renderMarkdown: renderer.render,
    answersReady: () => (renderer.loaded() ? null : renderer.whenLoaded()),
  });
  const chat = createChatView(ctx, { runtime, documentStore, diagnostics, composer, conversation });
  return [
    ['runtime', runtime],
    ['conversation', conversation],
    ['chat', chat],
    ['composer', composer],
    ['directives', createDirectivesView(ctx)],
    ['models', createModelsView(ctx, { runtime })],
    ['theme', { bind: () => bindTheme(ctx) }],
    ['history', createHistoryActions(ctx, { conversation })],
    ['settings', createSettings(ctx, { diagnostics })],
    ['diagnostics', diagnostics],
    ['knowledge', createKnowledgeView(ctx, { documentStore })],
    ['drawers', { bind: () => bindDrawers(ctx) }],
  ];
}

// "Pagina avviata" on the console once the boot has attached the handlers (the start-up
// benchmark reads it where the shell writes the console to standard output).
whenParsed(document, () => {
  startPage(window, createFeatures, catalogueEntry(MANAGED_MODEL_ID)).then(
    () => console.info('Pagina avviata'),
    (error) => console.error('Errore avvio pagina:', error),
  );
});
