// Composition root of the page: the features' set-up functions, then the start. Logic lives in
// the feature folders (see README.md beside this file); this file only lists them.
//
// Each set-up function takes the page context and returns the slots of parts.js it fills; it runs
// before the boot, so it may subscribe to state changes but attaches no handler (handlers belong
// to the feature's `bind`, listed in boot.js). A slot no feature fills stays a named missing piece.
import { startPage, whenParsed } from './page.js';
import { createRuntimeFeature } from './runtime/feature.js';
import { createRetrievalFeature } from './retrieval/feature.js';
import { createDirectivesView } from './context/view.js';
import { createModelsView } from './models/view.js';
import { createChatView } from './chat/view.js';
import { createConversationView } from './conversation/view.js';
import { createComposerView } from './composer/view.js';
import { createKnowledgeView } from './knowledge/view.js';
import { createDiagnosticsView } from './diagnostics/view.js';

const FEATURES = [createRuntimeFeature, createRetrievalFeature, createDirectivesView, createModelsView, createChatView, createConversationView, createComposerView, createKnowledgeView, createDiagnosticsView];

// "Pagina avviata" on the console once the boot has attached the handlers (the start-up
// benchmark reads it where the shell writes the console to standard output).
whenParsed(document, () => {
  startPage(window, FEATURES).then(
    () => console.info('Pagina avviata'),
    (error) => console.error('Errore avvio pagina:', error),
  );
});
