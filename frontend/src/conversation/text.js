// Text logic of the message rows and the Document Viewer, without the DOM.

const TOKEN = /(^|\s)([/@#])(\w+)/g;
const TOKEN_KINDS = Object.freeze({ '/': 'cmd', '@': 'src', '#': 'tag' });

// A user's text cut into plain pieces and tokens: a "/", "@" or "#" followed by word characters,
// at the start or after white space, known or not. Each piece is { text } or { text, kind } with
// kind "cmd", "src" or "tag"; joined, the pieces give the text back unchanged.
export function tokenPieces(text) {
  const source = String(text ?? '');
  const pieces = [];
  let at = 0;
  for (const match of source.matchAll(TOKEN)) {
    const start = match.index + match[1].length;
    if (start > at) pieces.push({ text: source.slice(at, start) });
    const token = match[2] + match[3];
    pieces.push({ text: token, kind: TOKEN_KINDS[match[2]] });
    at = start + token.length;
  }
  if (at < source.length) pieces.push({ text: source.slice(at) });
  return pieces;
}

// The first occurrence of `highlight` in `fullText`, both compared lower-cased: { before, match,
// after } with the match in the document's own letter case, or null without a highlight or when
// it is not found.
export function findHighlight(fullText, highlight) {
  const text = String(fullText ?? '');
  const wanted = String(highlight ?? '');
  if (wanted === '') return null;
  const at = text.toLowerCase().indexOf(wanted.toLowerCase());
  if (at < 0) return null;
  const end = at + wanted.length;
  return { before: text.slice(0, at), match: text.slice(at, end), after: text.slice(end) };
}
