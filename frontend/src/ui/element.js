// The page's one element helper: an element with its class and, when given, its text. Every text
// goes in as text.
export function element(doc, tag, className, text) {
  const node = doc.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = String(text ?? '');
  return node;
}
