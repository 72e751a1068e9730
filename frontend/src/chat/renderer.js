// The page's answer renderer, built on the bundled Markdown renderer and sanitiser.
import { marked } from 'marked';
import DOMPurify from 'dompurify';
import { createMarkdownRenderer } from './markdown.js';

export function createPageRenderer(win) {
  return createMarkdownRenderer({ marked, purify: DOMPurify(win), document: win.document });
}
