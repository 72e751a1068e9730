// The page's answer renderer, built on the bundled Markdown renderer and sanitiser.
import { marked } from 'marked';
import DOMPurify from 'dompurify';
import { createMarkdownRenderer } from './markdown.js';

// The bundled sanitiser was made for the page's own window when it was loaded; another window
// gets a sanitiser of its own.
export function createPageRenderer(win) {
  const purify = win === globalThis ? DOMPurify : DOMPurify(win);
  return createMarkdownRenderer({ marked, purify, document: win.document });
}
