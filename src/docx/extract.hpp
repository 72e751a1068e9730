#pragma once
// Plain text of a DOCX file held in memory.
//
// `extract_docx_text(bytes)` opens the bytes as a ZIP archive, reads the one entry
// `word/document.xml` (at most 32 MiB, declared and actual; stored or deflated; CRC-32 checked)
// and writes out the text of the `w:t` runs inside `w:body`: `w:tab` and `w:ptab` give a tab,
// `w:noBreakHyphen` U+2011, `w:br` and `w:cr` a line feed, a paragraph end a line feed (a space
// inside a table cell), a cell end a tab and a row end a line feed. Alternate content
// (`mc:AlternateContent`) is read from its `mc:Choice` branches, and from its `mc:Fallback` only
// when those wrote nothing (an emoji or a symbol whose preferred form is a code point in an
// attribute); a text box, held in both, comes out once. Not read: a fallback outside alternate
// content, tab-stop definitions (`w:tabs`), and the runs of deleted and moved-away text
// (`w:delText`, `w:t` inside `w:moveFrom`). Trailing line feeds are removed. Nothing else of the
// package and no attribute is read.
//
// Failures are one of the exact messages below (the {} parts are the reader's or the tokenizer's
// own descriptions), in the order they can arise:
//   "Archivio DOCX non valido: {}"            not a readable ZIP archive (empty input included)
//   "DOCX privo di word/document.xml"         missing, encrypted, another method, data not found
//   "Documento XML troppo grande"             declared or read size above 33,554,432 bytes
//   "Lettura XML fallita: {}"                 inflate or CRC-32 error, invalid UTF-8
//   "Errore XML: {}"                          the tokenizer's well-formedness faults
//   "DTD non consentito nei DOCX"             a document type declaration anywhere
//   "Riferimento XML: {}"                     a bad character reference inside `w:t`
//   "Entita' XML non supportata: {}"          another entity than the five predefined ones in `w:t`
//   "Corpo del documento mancante o incompleto"  no `w:body`, or still open at the end
//   "Nessun testo estraibile dal DOCX"        the text is empty or only white space
//
// Pure and thread-safe: reads only the given bytes, keeps no state, may run on any thread any
// number of times at once. Cost: one pass over the part; memory about twice the part's size.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace velt::docx_extract {

// Largest uncompressed size of `word/document.xml`, declared or read.
inline constexpr std::size_t k_xml_size_limit = 33'554'432;

result<std::string> extract_docx_text(std::span<const std::byte> docx);

inline result<std::string> extract_docx_text(std::string_view docx) {
    return extract_docx_text(std::as_bytes(std::span(docx.data(), docx.size())));
}

// The walk alone: the text of an already read, UTF-8 `word/document.xml`, with the messages from
// "Errore XML: {}" on. `extract_docx_text` calls it after the ZIP steps.
result<std::string> text_of_document_xml(std::string_view xml);

}  // namespace velt::docx_extract
