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

// Lower-cases `text` one character at a time and maps each unit of the result back to the offset
// of the character it came from, so a match found in the lower-cased form marks the same letters
// in the original even where lower-casing changes a length ("İ" becomes two units).
function foldCase(text) {
  let folded = '';
  const from = [];
  let at = 0;
  for (const char of text) {
    const lower = char.toLowerCase();
    folded += lower;
    for (let i = 0; i < lower.length; i += 1) from.push(at);
    at += char.length;
  }
  from.push(at);
  return { folded, from };
}

// The first occurrence of `highlight` in `fullText`, both compared lower-cased: { before, match,
// after } with the match in the document's own letter case, or null without a highlight or when
// it is not found.
export function findHighlight(fullText, highlight) {
  const text = String(fullText ?? '');
  const wanted = foldCase(String(highlight ?? '')).folded;
  if (wanted === '') return null;
  const { folded, from } = foldCase(text);
  const found = folded.indexOf(wanted);
  if (found < 0) return null;
  const start = from[found];
  const last = from[found + wanted.length - 1];
  const end = last + String.fromCodePoint(text.codePointAt(last)).length;
  return { before: text.slice(0, start), match: text.slice(start, end), after: text.slice(end) };
}
