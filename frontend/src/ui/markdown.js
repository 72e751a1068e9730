// The answer renderer: Markdown to sanitised HTML, every table inside one "table-wrapper"; without
// the renderer or the sanitiser the text is escaped and its line breaks kept.
//
// An answer stays inside its own bubble and shows every character it holds:
// - its raw HTML keeps only the tags of `ANSWER_TAGS`; every other "<" (a tag named in prose such
//   as "<style>", an unknown tag, a comment) is escaped before the HTML is parsed, so no raw-text
//   element opens and swallows the rest of the answer;
// - the sanitiser keeps only those tags and the attributes of `ANSWER_ATTRIBUTES`: no style
//   element or attribute, no id, no popover; a class stays only where the renderer itself writes
//   it ("table-wrapper", a code block's "language-…"), so no page rule positions an answer.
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

// What Markdown writes, the inline and block markup answers use, and the form controls that the
// conversation's guard keeps from submitting anywhere.
const ANSWER_TAGS = Object.freeze([
  'a', 'abbr', 'b', 'blockquote', 'br', 'button', 'caption', 'cite', 'code', 'col', 'colgroup', 'dd', 'del',
  'details', 'dfn', 'div', 'dl', 'dt', 'em', 'figcaption', 'figure', 'form', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6',
  'hr', 'i', 'img', 'input', 'ins', 'kbd', 'label', 'li', 'mark', 'ol', 'p', 'pre', 'q', 's', 'samp', 'small',
  'span', 'strong', 'sub', 'summary', 'sup', 'table', 'tbody', 'td', 'tfoot', 'th', 'thead', 'time', 'tr', 'u',
  'ul', 'var', 'wbr',
]);

const ANSWER_ATTRIBUTES = Object.freeze([
  'align', 'alt', 'checked', 'cite', 'class', 'colspan', 'datetime', 'dir', 'disabled', 'href', 'lang', 'name',
  'open', 'reversed', 'rowspan', 'src', 'srcset', 'start', 'title', 'type', 'value',
]);

const ALLOWED_TAGS = new Set(ANSWER_TAGS);
const OWN_CLASS = /^(?:table-wrapper|language-[\w+#.-]+)$/;

// One start or end tag as the HTML tokenizer reads it: a name, attributes separated by HTML white
// space with optional quoted or unquoted values, an optional "/" before ">". Only a text that the
// browser reads as exactly this one tag matches. No part of it holds a "<", so each try ends at the
// next one and the scan stays linear; a tag with a "<" in an attribute is shown as text.
const TAG = /<\/?([A-Za-z][A-Za-z0-9-]*)(?:[\t\n\f\r ]+[^\t\n\f\r "'<>/=]+(?:[\t\n\f\r ]*=[\t\n\f\r ]*(?:"[^"<]*"|'[^'<]*'|[^\t\n\f\r "'=<>`]+))?)*[\t\n\f\r ]*\/?>/y;

// The raw HTML of an answer with every "<" that does not open an allowed tag written as "&lt;".
function escapeForeignMarkup(html) {
  let out = '';
  let last = 0;
  for (let at = html.indexOf('<'); at !== -1; at = html.indexOf('<', at + 1)) {
    if (at < last) continue;
    TAG.lastIndex = at;
    const match = TAG.exec(html);
    const kept = match && ALLOWED_TAGS.has(match[1].toLowerCase());
    out += kept ? html.slice(last, at + match[0].length) : `${html.slice(last, at)}&lt;`;
    last = kept ? at + match[0].length : at + 1;
  }
  return out + html.slice(last);
}

const SANITIZE = Object.freeze({
  ALLOWED_TAGS: ANSWER_TAGS,
  ALLOWED_ATTR: ANSWER_ATTRIBUTES,
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
});

function isWrapper(element) {
  return element !== null && element.nodeType === 1 && element.classList.contains('table-wrapper');
}

// In the sanitised HTML: a class stays only where the renderer writes it; every table whose
// parent is not already a wrapper moves into a new wrapper at its place.
function finish(html, document) {
  const template = document.createElement('template');
  template.innerHTML = html;
  for (const node of template.content.querySelectorAll('[class]')) {
    if (!OWN_CLASS.test(node.getAttribute('class'))) node.removeAttribute('class');
  }
  for (const table of template.content.querySelectorAll('table')) {
    if (isWrapper(table.parentElement)) continue;
    const wrapper = document.createElement('div');
    wrapper.className = 'table-wrapper';
    table.replaceWith(wrapper);
    wrapper.append(table);
  }
  return template.innerHTML;
}

// Markdown to HTML with the raw HTML of the answer escaped where it is not allowed markup. After
// an inline <code>, <kbd> or <pre>, up to its end tag, marked hands the paragraph's text through
// as raw HTML (its `escaped` text tokens): that text is the answer's raw HTML too.
function parseMarkdown(marked, source) {
  const tokens = marked.lexer(source);
  marked.walkTokens(tokens, (token) => {
    if (token.type === 'html' || (token.type === 'text' && token.escaped === true)) token.text = escapeForeignMarkup(token.text);
  });
  return marked.parser(tokens);
}

// `marked` and `purify` (a DOMPurify instance, which only this renderer uses: its configuration is
// set here) are optional: without either the fallback runs.
// `document` makes the detached template the tables are wrapped in.
export function createMarkdownRenderer({ marked = null, purify = null, document } = {}) {
  const rich = Boolean(marked && purify && document);
  if (rich) {
    marked.setOptions({ gfm: true, breaks: true });
    // The sanitiser keeps the answers' configuration, read once instead of at every call.
    purify.setConfig(SANITIZE);
  }
  return function renderMarkdown(text) {
    const source = typeof text === 'string' ? text : String(text ?? '');
    if (source === '') return '';
    if (!rich) return escapeHtml(source).replace(/\n/g, '<br>');
    return finish(purify.sanitize(parseMarkdown(marked, source)), document);
  };
}

// Renders an answer's text into its text container.
export function showAnswer(container, text, renderMarkdown) {
  container.innerHTML = renderMarkdown(text);
}
