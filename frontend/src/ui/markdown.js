// The answer renderer: Markdown to sanitised HTML, every table inside one "table-wrapper"; without
// the renderer or the sanitiser the text is escaped and its line breaks kept.
//
// `showAnswer` is the page's only HTML sink, and it takes text, never HTML: everything else the
// page shows from answers, records, files and servers is inserted as text.

const ESCAPES = [
  [/&/g, '&amp;'],
  [/</g, '&lt;'],
  [/>/g, '&gt;'],
  [/"/g, '&quot;'],
  [/'/g, '&#039;'],
];

export function escapeHtml(text) {
  let out = String(text);
  for (const [pattern, entity] of ESCAPES) out = out.replace(pattern, entity);
  return out;
}

function isWrapper(element) {
  return element !== null && element.nodeType === 1 && element.classList.contains('table-wrapper');
}

// Every table whose parent is not already a wrapper moves into a new wrapper at its place.
function wrapTables(html, document) {
  const template = document.createElement('template');
  template.innerHTML = html;
  for (const table of template.content.querySelectorAll('table')) {
    if (isWrapper(table.parentElement)) continue;
    const wrapper = document.createElement('div');
    wrapper.className = 'table-wrapper';
    table.replaceWith(wrapper);
    wrapper.append(table);
  }
  return template.innerHTML;
}

// `marked` and `purify` (a DOMPurify instance) are optional: without either the fallback runs.
// `document` makes the detached template the tables are wrapped in.
export function createMarkdownRenderer({ marked = null, purify = null, document } = {}) {
  const rich = Boolean(marked && purify && document);
  if (rich) marked.setOptions({ gfm: true, breaks: true });
  return function renderMarkdown(text) {
    const source = typeof text === 'string' ? text : String(text ?? '');
    if (source === '') return '';
    if (!rich) return escapeHtml(source).replace(/\n/g, '<br>');
    return wrapTables(purify.sanitize(marked.parse(source)), document);
  };
}

// Renders an answer's text into its text container.
export function showAnswer(container, text, renderMarkdown) {
  container.innerHTML = renderMarkdown(text);
}
