// The Document Viewer in the Inspector: a document of the store with its badges and its text,
// the first match of the reference's highlight marked. `ctx` gives el, drawers, toast, log and the
// window; `documentStore` holds the documents (may be null).
import { element } from '../ui/element.js';
import { findHighlight } from './text.js';

export function createDocumentViewer(ctx, documentStore) {
  const { el } = ctx;
  const doc = ctx.document;
  // Each opening takes a ticket: a document found after a later opening began is not shown.
  let ticket = 0;

  async function findDocument(docId) {
    if (!docId || !documentStore) return null;
    try {
      return await documentStore.get(docId);
    } catch (error) {
      ctx.log.error('Errore lettura documento:', error);
      return null;
    }
  }

  function fillBody(fullText, highlight) {
    el.dvBody.replaceChildren();
    const text = String(fullText ?? '');
    const found = findHighlight(text, highlight);
    if (found === null) {
      el.dvBody.append(doc.createTextNode(text));
      return;
    }
    el.dvBody.append(doc.createTextNode(found.before), element(doc, 'mark', '', found.match), doc.createTextNode(found.after));
  }

  async function openDocumentViewer(ref) {
    const mine = ++ticket;
    const document = await findDocument(ref && ref.docId);
    if (mine !== ticket) return;
    if (!document) {
      ctx.toast('Documento non disponibile');
      return;
    }
    el.dvTitle.textContent = String(document.title ?? '');
    el.dvBadges.replaceChildren();
    for (const [key, value] of Object.entries(document.meta ?? {})) el.dvBadges.append(element(doc, 'span', 'doc-badge', `${key}: ${value}`));
    if (Number.isFinite(ref.page)) el.dvBadges.append(element(doc, 'span', 'doc-badge', `pagina: ${ref.page}`));
    // A citation marks the part it was stored with; one an earlier page stored without it (its chunk
    // alone) marks the chunk's text.
    fillBody(document.fullText, ref.highlight || (ref.chunkId && documentStore.passage ? documentStore.passage(ref.docId, ref.chunkId) : '') || '');
    el.dvBody.scrollTop = 0;
    ctx.drawers.openInspector();
    el.defaultInspector.hidden = true;
    el.docViewer.hidden = false;
    ctx.window.requestAnimationFrame(() => el.dvBody.focus({ preventScroll: true }));
  }

  function closeDocumentViewer() {
    el.docViewer.hidden = true;
    el.defaultInspector.hidden = false;
  }

  return { openDocumentViewer, closeDocumentViewer };
}
