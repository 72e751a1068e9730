/*
 * Builds small ZIP archives and minimal Word documents in memory for tests, and finds and rewrites
 * header fields so tests can produce damaged archives. zip writes each local header and its data
 * in order while collecting central records in a second buffer, then appends that directory and
 * the end record pointing at it. The lookups start from the end record, follow it to a central
 * record and from there to the local header; patch and field_of share one table of field offsets.
 */
#include "support/docx_builder.hpp"

#include <zlib.h>

#include <stdexcept>

namespace docx_builder {

namespace {

// ZIP values are little-endian: put32(out, 0x04034b50) appends 50 4B 03 04.
void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
void set16(std::string& s, std::size_t at, std::uint32_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void set32(std::string& s, std::size_t at, std::uint32_t v) {
    set16(s, at, v & 0xFFFF);
    set16(s, at + 2, v >> 16);
}
std::uint32_t get16(const std::string& s, std::size_t at) {
    return static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8);
}
std::uint32_t get32(const std::string& s, std::size_t at) { return get16(s, at) | (get16(s, at + 2) << 16); }

// Negative window bits give a raw deflate stream without zlib header or checksum, the form a ZIP
// entry stores.
std::string deflate_raw(std::string_view data) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // deflateBound covers the worst case, so one Z_FINISH call must end the stream; any other
    // result throws after the stream is freed.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

constexpr std::uint32_t k_local_sig = 0x04034b50, k_central_sig = 0x02014b50, k_end_sig = 0x06054b50;
constexpr std::uint32_t k_dos_time = 0x6000, k_dos_date = 0x5A21;  // 2025-01-01 12:00

// Offset of the end-of-central-directory record.
std::size_t end_record_at(const std::string& a) {
    // The record is at least 22 bytes, so the search begins at the last place one can start and
    // walks back to 0, finding the signature nearest the end even past a trailing comment.
    if (a.size() < 22) throw std::runtime_error("archive too short");
    for (std::size_t at = a.size() - 22;; --at) {
        if (get32(a, at) == k_end_sig) return at;
        if (at == 0) break;
    }
    throw std::runtime_error("no end of central directory");
}

}  // namespace

// Entries keep the given order with flags 0 and no extra fields or comments; the CRC covers the
// uncompressed data, and the method field takes the enum's numeric value unchanged.
std::string zip(const std::vector<entry>& entries) {
    std::string out, central;
    for (const entry& e : entries) {
        const std::string body = e.how == method::deflated ? deflate_raw(e.data) : e.data;
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        const auto offset = static_cast<std::uint32_t>(out.size());
        const auto how = static_cast<std::uint32_t>(e.how);
        put32(out, k_local_sig);
        put16(out, 20);
        put16(out, 0);
        put16(out, how);
        put16(out, k_dos_time);
        put16(out, k_dos_date);
        put32(out, crc);
        put32(out, static_cast<std::uint32_t>(body.size()));
        put32(out, static_cast<std::uint32_t>(e.data.size()));
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, 0);
        out += e.name;
        out += body;

        // The central record repeats the local fields plus the local header offset and waits in
        // its own buffer until every entry is written.
        put32(central, k_central_sig);
        put16(central, 20);
        put16(central, 20);
        put16(central, 0);
        put16(central, how);
        put16(central, k_dos_time);
        put16(central, k_dos_date);
        put32(central, crc);
        put32(central, static_cast<std::uint32_t>(body.size()));
        put32(central, static_cast<std::uint32_t>(e.data.size()));
        put16(central, static_cast<std::uint32_t>(e.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0);
        put32(central, offset);
        central += e.name;
    }
    // The directory starts right after the last entry's data; the end record gives the entry count
    // twice, the directory size and this offset.
    const auto central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, k_end_sig);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, central_offset);
    put16(out, 0);
    return out;
}

std::string document_xml(std::string_view body) {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
               "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
               "<w:body>") +
           std::string(body) + "</w:body></w:document>";
}

// Text goes in unescaped, so pass it through escape when it may hold markup characters.
std::string paragraph(std::string_view text) {
    return "<w:p><w:r><w:t xml:space=\"preserve\">" + std::string(text) + "</w:t></w:r></w:p>";
}

std::string table(const std::vector<std::vector<std::string>>& rows) {
    std::string out = "<w:tbl><w:tblPr/>";
    for (const auto& row : rows) {
        out += "<w:tr>";
        for (const auto& cell : row) out += "<w:tc><w:tcPr/>" + paragraph(cell) + "</w:tc>";
        out += "</w:tr>";
    }
    return out + "</w:tbl>";
}

// Only &, < and > are replaced, enough for element text but not attribute values: "a<b&c" gives
// "a&lt;b&amp;c".
std::string escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out.push_back(c);
    }
    return out;
}

// The content-types and relationships parts are always deflated; only the document part takes the
// caller's method.
std::string docx(std::string_view xml, method how) {
    return zip({
        {"[Content_Types].xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
         "Extension=\"xml\" ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
         "ContentType=\"application/"
         "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>",
         method::deflated},
        {"_rels/.rels",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
         "Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
         "officeDocument\" Target=\"word/document.xml\"/></Relationships>",
         method::deflated},
        {"word/document.xml", std::string(xml), how},
    });
}

std::span<const std::byte> bytes_of(const std::string& s) {
    return std::as_bytes(std::span(s.data(), s.size()));
}

// The end record gives the entry count at 10 and the directory start at 16; each central record
// has 46 fixed bytes, then name, extra and comment of lengths stored at 28, 30 and 32. The walk
// stops at the count, a wrong signature or a record running past the end, then throws.
std::size_t central_record_at(const std::string& a, std::string_view name) {
    const std::size_t end = end_record_at(a);
    std::size_t at = get32(a, end + 16);
    const std::uint32_t count = get16(a, end + 10);
    for (std::uint32_t i = 0; i < count && at + 46 <= a.size(); ++i) {
        if (get32(a, at) != k_central_sig) break;
        const std::size_t name_len = get16(a, at + 28);
        if (std::string_view(a).substr(at + 46, name_len) == name) return at;
        at += 46 + name_len + get16(a, at + 30) + get16(a, at + 32);
    }
    throw std::runtime_error("entry not in the central directory: " + std::string(name));
}

std::size_t local_header_at(const std::string& a, std::string_view name) {
    return get32(a, central_record_at(a, name) + 42);
}

// Data follows the 30 fixed local bytes, the name and the extra field, using the local lengths at
// 26 and 28.
std::size_t data_at(const std::string& a, std::string_view name) {
    const std::size_t local = local_header_at(a, name);
    return local + 30 + get16(a, local + 26) + get16(a, local + 28);
}

namespace {

// Where a field stands in the local header (-1: not there) and in the central record, and its width.
struct place {
    int local_at, central_at, width;
};

// local_offset lives only in the central record; a value outside the listed fields throws.
place place_of(field f) {
    switch (f) {
    case field::flags: return {6, 8, 2};
    case field::method: return {8, 10, 2};
    case field::crc32: return {14, 16, 4};
    case field::compressed_size: return {18, 20, 4};
    case field::uncompressed_size: return {22, 24, 4};
    case field::local_offset: return {-1, 42, 4};
    }
    throw std::runtime_error("unknown field");
}

}  // namespace

// Only the central copy is read, so a value patched into the local header alone is not seen here.
std::uint32_t field_of(const std::string& a, std::string_view name, field f) {
    const place p = place_of(f);
    const std::size_t at = central_record_at(a, name) + static_cast<std::size_t>(p.central_at);
    return p.width == 2 ? get16(a, at) : get32(a, at);
}

// header::local writes only the local copy, header::central only the central one, any other value
// both; local_offset has no local place, so only its central copy changes.
void patch(std::string& a, std::string_view name, field f, std::uint32_t value, header where) {
    const std::size_t central = central_record_at(a, name);
    const std::size_t local = get32(a, central + 42);
    const place p = place_of(f);
    auto write = [&](std::size_t at) { p.width == 2 ? set16(a, at, value) : set32(a, at, value); };
    if (where != header::central && p.local_at >= 0) write(local + static_cast<std::size_t>(p.local_at));
    if (where != header::local) write(central + static_cast<std::size_t>(p.central_at));
}

}  // namespace docx_builder
