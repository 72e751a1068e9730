#pragma once
// DOCX fixtures written in memory: ZIP archives with stored and deflated entries and chosen XML,
// and byte patchers that damage an archive at a named header field.
//
//   std::string bytes = docx_builder::docx(docx_builder::document_xml(
//       docx_builder::paragraph("Ciao") + docx_builder::paragraph("mondo")));
//   docx_builder::patch(bytes, "word/document.xml", docx_builder::field::crc32, 0);
//
// Archives are plain ZIP (no ZIP64, no data descriptors); every entry gets correct sizes and CRC-32
// unless patched afterwards. Everything here is deterministic (fixed time stamps).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace docx_builder {

enum class method : std::uint16_t { stored = 0, deflated = 8 };

struct entry {
    std::string name;
    std::string data;
    method how = method::deflated;
};

// A ZIP archive holding `entries` in this order.
std::string zip(const std::vector<entry>& entries);

// A `word/document.xml` with the WordprocessingML namespace bound to `w` and `body` inside
// `<w:body>`: `<?xml ...?><w:document xmlns:w="..."><w:body>BODY</w:body></w:document>`.
std::string document_xml(std::string_view body);

// `<w:p><w:r><w:t xml:space="preserve">TEXT</w:t></w:r></w:p>`; `text` is written as given
// (escape it first if it holds markup characters).
std::string paragraph(std::string_view text);

// A table of rows of cells, each cell one paragraph.
std::string table(const std::vector<std::vector<std::string>>& rows);

// `&`, `<`, `>` written as references.
std::string escape(std::string_view text);

// A minimal package: `[Content_Types].xml`, `_rels/.rels` and `word/document.xml` = `xml`.
std::string docx(std::string_view xml, method how = method::deflated);

// The same bytes seen as a byte span, for `extract_docx_text`.
std::span<const std::byte> bytes_of(const std::string& s);

// Header fields that `patch` can overwrite.
enum class field {
    flags,              // general purpose bit flag (bit 0: encrypted)
    method,             // compression method
    crc32,
    compressed_size,
    uncompressed_size,
    local_offset,       // central directory only: where the local header stands
};
enum class header { local, central, both };

// Overwrites `f` of the entry `name` in the local header, the central directory or both (a field
// the chosen header lacks is skipped). Throws std::runtime_error if the entry is not found.
void patch(std::string& archive, std::string_view name, field f, std::uint32_t value,
           header where = header::both);

// The value of `f` of the entry `name` in its central directory record. Throws like `patch`.
std::uint32_t field_of(const std::string& archive, std::string_view name, field f);

// Offsets of the entry's local header, central directory record and first data byte.
std::size_t local_header_at(const std::string& archive, std::string_view name);
std::size_t central_record_at(const std::string& archive, std::string_view name);
std::size_t data_at(const std::string& archive, std::string_view name);

}  // namespace docx_builder
