// The image of the values that go into the page's local storage (the knowledge sources, the
// favourites).
//
// The web view keeps 5 MiB per origin for the page's storage (a fixed quota that no setting of
// the view changes) and counts a text at one byte per character only when the engine holds it
// in one byte per character; a text holding any character above U+00FF, or built from one that
// did, counts two. So every stored value is compact JSON in which each character outside
// printable ASCII and Latin-1 is written as a \uXXXX escape, rebuilt into a one-byte text. Any
// JSON reader reads it as the same value.

const ESCAPED = /[\u0080-\u009f\u0100-\uffff]/g;
const escape = (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`;
const decoder = typeof TextDecoder === 'function' ? new TextDecoder('windows-1252') : null;

// A copy of `text` (only characters up to U+00FF, none in U+0080..U+009F) that the engine holds
// in one byte per character.
export function oneByteText(text) {
  if (decoder === null) return text;
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i += 1) bytes[i] = text.charCodeAt(i);
  return decoder.decode(bytes);
}

export function storedJson(value) {
  return oneByteText(JSON.stringify(value).replace(ESCAPED, escape));
}
