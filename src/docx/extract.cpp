#include "docx/extract.hpp"

#include <libdeflate.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "docx/xml.hpp"
#include "support/text.hpp"

namespace velt::docx_extract {

namespace {

constexpr std::size_t k_read_cap = k_xml_size_limit + 1;  // one more byte shows a longer entry
constexpr const char* k_part_name = "word/document.xml";

struct archive_closer {
    void operator()(zip_t* za) const { zip_discard(za); }
};
struct entry_closer {
    void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};
using archive_ptr = std::unique_ptr<zip_t, archive_closer>;
using entry_ptr = std::unique_ptr<zip_file_t, entry_closer>;

failure missing_part() { return fail("DOCX privo di word/document.xml"); }
failure too_large() { return fail("Documento XML troppo grande"); }

std::string zip_error_text(int code) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return text;
}

result<archive_ptr> open_archive(std::span<const std::byte> docx) {
    // libzip opens zero bytes as an empty archive; an empty file is no DOCX.
    if (docx.empty()) return fail("Archivio DOCX non valido: " + zip_error_text(ZIP_ER_NOZIP));
    zip_error_t e;
    zip_error_init(&e);
    zip_source_t* src = zip_source_buffer_create(docx.data(), docx.size(), 0, &e);
    zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &e) : nullptr;
    if (!za) {
        std::string text = zip_error_strerror(&e);
        if (src) zip_source_free(src);
        zip_error_fini(&e);
        return fail("Archivio DOCX non valido: " + text);
    }
    zip_error_fini(&e);
    return archive_ptr(za);
}

// Faults of the first read that mean the entry's data cannot be located (libzip reads the local
// header only then), as opposed to damaged data.
bool locating_fault(int code) {
    return code == ZIP_ER_INVAL || code == ZIP_ER_SEEK || code == ZIP_ER_EOF || code == ZIP_ER_NOZIP ||
           code == ZIP_ER_INCONS;
}

// Length of the well-formed UTF-8 sequence that starts at `i` with a byte of 0x80 or more, 0 when
// there is none (overlong forms, surrogates and values above U+10FFFF are not well-formed).
inline std::size_t sequence_length(const unsigned char* s, std::size_t i, std::size_t n) {
    const unsigned c = s[i];
    const auto in = [&](std::size_t k, unsigned lo, unsigned hi) { return i + k < n && s[i + k] >= lo && s[i + k] <= hi; };
    if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF)
        return in(1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if (c >= 0xF0 && c <= 0xF4)
        return in(1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4
                                                                                                             : 0;
    return 0;
}

// Checks the UTF-8 of `s` from `i`, where a sequence starts, up to the first sequence that starts
// at or after `stop` (a sequence may run past `stop`), and returns where that one starts; or, with
// `bad` set, the offset of the first byte that does not start a well-formed sequence (the answer of
// text::first_invalid_utf8). ASCII is skipped 32 bytes at a time.
std::size_t check_utf8(std::string_view text, std::size_t i, std::size_t stop, bool& bad) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    while (i < stop) {
#if defined(__SSE2__)
        while (i + 32 <= stop) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
            const auto high = static_cast<unsigned>(_mm_movemask_epi8(a)) |
                              static_cast<unsigned>(_mm_movemask_epi8(b)) << 16;
            if (high) {
                i += static_cast<std::size_t>(__builtin_ctz(high));
                break;
            }
            i += 32;
        }
        if (i >= stop) break;
#endif
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = sequence_length(s, i, n);
        if (length == 0) {
            bad = true;
            return i;
        }
        i += length;
    }
    return i;
}

// The CRC-32 of a part and the offset of its first invalid UTF-8 byte, found in one pass over
// pieces small enough to stay in the cache from the first read to the second.
struct part_checks {
    std::uint32_t crc = 0;
    std::optional<std::size_t> invalid_utf8;
};

part_checks check_part(std::string_view text) {
    constexpr std::size_t piece = 64 * 1024;
    part_checks out;
    bool bad = false;
    std::size_t utf8_at = 0;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        const std::size_t end = std::min(at + piece, text.size());
        out.crc = libdeflate_crc32(out.crc, text.data() + at, end - at);
        if (!bad && utf8_at < end) utf8_at = check_utf8(text, utf8_at, end, bad);
    }
    if (bad) out.invalid_utf8 = utf8_at;
    return out;
}

// A buffer that is filled before it is read (never zero-filled).
struct bytes_buffer {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::string_view text() const { return {bytes.get(), size}; }
};

// All bytes that `entry` yields, or the first `cap` of them when it yields more; `hint` is the
// expected count. A read error stops with its message.
result<bytes_buffer> read_entry(zip_file_t* entry, std::size_t hint, std::size_t cap) {
    std::size_t capacity = std::min(hint, cap - 1) + 1;  // one more byte is a cheap test of the end
    std::unique_ptr<char[]> buffer(new char[capacity]);
    std::size_t filled = 0;
    for (;;) {
        if (filled == capacity) {
            if (filled == cap) break;
            const std::size_t grown = capacity > cap / 2 ? cap : capacity * 2;
            std::unique_ptr<char[]> bigger(new char[grown]);
            std::memcpy(bigger.get(), buffer.get(), filled);
            buffer = std::move(bigger);
            capacity = grown;
        }
        const zip_int64_t n = zip_fread(entry, buffer.get() + filled, capacity - filled);
        if (n < 0) {
            const int code = zip_error_code_zip(zip_file_get_error(entry));
            if (filled == 0 && locating_fault(code)) return missing_part();
            return fail(std::string("Lettura XML fallita: ") + zip_file_strerror(entry));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    return bytes_buffer{std::move(buffer), filled};
}

struct decompressor_closer {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// The texts libzip gives for the same faults, so that the messages do not depend on who inflates.
failure read_fault(const char* what) { return fail(std::string("Lettura XML fallita: ") + what); }
constexpr const char* k_data_fault = "Zlib error: data error";
constexpr const char* k_crc_fault = "CRC error";
constexpr const char* k_size_fault = "Zip archive inconsistent";

// Inflates a raw deflate stream whose inflated size is declared as `declared` (at most the limit).
// A stream that inflates to more is inflated again into a buffer of the cap, so that an entry
// longer than declared is still read in full up to the cap and found too large beyond it.
result<bytes_buffer> inflate_entry(std::string_view raw, std::size_t declared) {
    std::unique_ptr<libdeflate_decompressor, decompressor_closer> inflater(libdeflate_alloc_decompressor());
    if (!inflater) return read_fault("Malloc failure");
    for (std::size_t capacity = declared;; capacity = k_read_cap) {
        bytes_buffer out{std::unique_ptr<char[]>(new char[capacity]), 0};
        const libdeflate_result r = libdeflate_deflate_decompress(inflater.get(), raw.data(), raw.size(),
                                                                  out.bytes.get(), capacity, &out.size);
        if (r == LIBDEFLATE_SUCCESS) return out;
        if (r != LIBDEFLATE_INSUFFICIENT_SPACE) return read_fault(k_data_fault);
        if (capacity == k_read_cap) return too_large();
    }
}

// The bytes of word/document.xml, checked as UTF-8. The entry's raw bytes are taken from libzip
// and inflated here in one call; the CRC-32 is checked over the whole part, as libzip would at the
// end of the entry.
result<bytes_buffer> read_part(std::span<const std::byte> docx) {
    result<archive_ptr> archive = open_archive(docx);
    if (!archive) return archive.error();
    zip_t* za = archive->get();

    const zip_int64_t index = zip_name_locate(za, k_part_name, ZIP_FL_ENC_RAW);
    if (index < 0) return missing_part();
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st) != 0) return missing_part();
    if (!(st.valid & ZIP_STAT_COMP_METHOD) ||
        (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE))
        return missing_part();
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
        return missing_part();
    entry_ptr entry(zip_fopen_index(za, static_cast<zip_uint64_t>(index), ZIP_FL_COMPRESSED));
    if (!entry) return missing_part();
    const bool size_known = (st.valid & ZIP_STAT_SIZE) != 0;
    if (size_known && st.size > k_xml_size_limit) return too_large();
    const std::size_t declared = size_known ? static_cast<std::size_t>(st.size) : k_read_cap;
    const std::size_t raw_hint = (st.valid & ZIP_STAT_COMP_SIZE) ? static_cast<std::size_t>(
                                                                       std::min<zip_uint64_t>(st.comp_size, k_read_cap))
                                                                 : 65'536;

    // A stored entry's raw bytes are the part: read no more than the cap. A deflated entry's raw
    // bytes are at most the archive's size (never zero: empty input was refused above).
    const bool stored = st.comp_method == ZIP_CM_STORE;
    result<bytes_buffer> raw = read_entry(entry.get(), stored ? declared : raw_hint, stored ? k_read_cap : docx.size());
    if (!raw) return raw.error();
    result<bytes_buffer> xml_part = stored ? std::move(raw) : inflate_entry(raw->text(), declared);
    if (!xml_part) return xml_part.error();
    // An oversized part is refused as such, before its bytes are judged (the cap may have cut a
    // character in two).
    if (xml_part->size > k_xml_size_limit) return too_large();
    const part_checks checks = check_part(xml_part->text());
    if ((st.valid & ZIP_STAT_CRC) && checks.crc != st.crc) return read_fault(k_crc_fault);
    // libzip's check of a stored entry: the bytes found are as many as declared.
    if (stored && size_known && xml_part->size != st.size) return read_fault(k_size_fault);
    if (checks.invalid_utf8)
        return fail("Lettura XML fallita: invalid UTF-8 at byte " + std::to_string(*checks.invalid_utf8));
    return xml_part;
}

enum class tag {
    other, body, t, tc, br, cr, tab, p, tr, tabs, ptab, no_break_hyphen, del, move_from, alternate_content, fallback
};

VELT_XML_HOT inline bool equal_at(std::string_view name, std::size_t from, const char* rest) {
    return std::memcmp(name.data() + from, rest, name.size() - from) == 0;
}

// Names are compared as written: the literal prefix ("w:", or "mc:" for markup-compatibility
// alternate content) and the local name, byte for byte. (Byte tests rather than string
// comparisons: this runs once per tag.)
VELT_XML_HOT inline tag classify(std::string_view name) {
    if (name.size() < 3 || name[1] != ':' || name[0] != 'w') {
        if (name.size() == 11 && equal_at(name, 0, "mc:Fallback")) return tag::fallback;
        return name.size() == 19 && equal_at(name, 0, "mc:AlternateContent") ? tag::alternate_content : tag::other;
    }
    const char a = name[2];
    switch (name.size()) {
    case 3:
        return a == 't' ? tag::t : a == 'p' ? tag::p : tag::other;
    case 4: {
        const char b = name[3];
        if (a == 't') return b == 'c' ? tag::tc : b == 'r' ? tag::tr : tag::other;
        if (b == 'r') return a == 'b' ? tag::br : a == 'c' ? tag::cr : tag::other;
        return tag::other;
    }
    case 5:
        if (a == 't') return name[3] == 'a' && name[4] == 'b' ? tag::tab : tag::other;
        return a == 'd' && name[3] == 'e' && name[4] == 'l' ? tag::del : tag::other;
    case 6:
        if (a == 'b') return equal_at(name, 3, "ody") ? tag::body : tag::other;
        if (a == 't') return equal_at(name, 3, "abs") ? tag::tabs : tag::other;
        if (a == 'p') return equal_at(name, 3, "tab") ? tag::ptab : tag::other;
        return tag::other;
    case 10:
        return a == 'm' && equal_at(name, 3, "oveFrom") ? tag::move_from : tag::other;
    case 15:
        return a == 'n' && equal_at(name, 3, "oBreakHyphen") ? tag::no_break_hyphen : tag::other;
    default:
        return tag::other;
    }
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

int digit_value(char c, bool hex) {
    if (c >= '0' && c <= '9') return c - '0';
    if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends what the reference `&body;` inside `w:t` stands for.
status resolve_reference(std::string_view body, std::string& out) {
    if (body[0] == '#') {
        const bool hex = body.size() > 1 && body[1] == 'x';
        const std::string_view digits = body.substr(hex ? 2 : 1);
        const std::string written = "'&" + xml::shown(body) + ";'";
        if (digits.empty()) return fail("Riferimento XML: malformed character reference " + written);
        std::uint32_t value = 0;
        for (const char c : digits) {
            const int d = digit_value(c, hex);
            if (d < 0) return fail("Riferimento XML: malformed character reference " + written);
            value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
            if (value > 0x10FFFF)
                return fail("Riferimento XML: character reference " + written + " beyond U+10FFFF");
        }
        if (value == 0 || (value >= 0xD800 && value <= 0xDFFF))
            return fail("Riferimento XML: character reference " + written + " is not a Unicode scalar value");
        append_utf8(out, value);
        return {};
    }
    if (body == "lt") out.push_back('<');
    else if (body == "gt") out.push_back('>');
    else if (body == "amp") out.push_back('&');
    else if (body == "apos") out.push_back('\'');
    else if (body == "quot") out.push_back('"');
    else return fail("Entita' XML non supportata: " + std::string(body));
    return {};
}

// The position of the first carriage return in `s` (its size if none); the chunks of text are
// short, so this runs inline rather than as a call.
VELT_XML_HOT inline std::size_t find_cr(std::string_view s) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    for (; i + 16 <= s.size(); i += 16) {
        const auto hits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i)), cr)));
        if (hits) return i + static_cast<std::size_t>(__builtin_ctz(hits));
    }
#endif
    while (i < s.size() && s[i] != '\r') ++i;
    return i;
}

// Character data of `w:t` with XML line-end handling: CR LF and a lone CR become LF. A chunk ends
// only at '<' or '&', so a CR LF pair is never split between two chunks.
VELT_XML_HOT inline void append_text(std::string& out, std::string_view raw) {
    for (;;) {
        const std::size_t at = find_cr(raw);
        if (at == raw.size()) {
            out.append(raw);
            return;
        }
        out.append(raw.substr(0, at));
        out.push_back('\n');
        raw.remove_prefix(at + 1);
        if (!raw.empty() && raw[0] == '\n') raw.remove_prefix(1);
    }
}

}  // namespace

result<std::string> text_of_document_xml(std::string_view xml_text) {
    std::string out;
    bool in_body = false, body_seen = false, in_text = false, in_cell = false;
    // Open elements of a subtree that is not read at all: the fallback copy of alternate content
    // whose preferred form gave some text, and a paragraph's tab-stop definitions.
    std::size_t skipped = 0;
    // The size of the text when each open `mc:AlternateContent` began: its fallback is read only
    // when its choices wrote nothing (a symbol whose preferred form names only its code point).
    std::vector<std::size_t> alternates;
    // Open `w:del` and `w:moveFrom` elements: deleted text and the old place of moved text, whose
    // runs give nothing at all, no text, tab, break or hyphen (the new place, `w:moveTo`, is read).
    std::size_t removed = 0;
    // The open paragraphs whose own mark is deleted or moved away, by the depth at which each
    // stands: such a paragraph's end adds nothing, its text runs on into the next paragraph.
    std::vector<std::size_t> removed_marks;
    xml::tokenizer tokens(xml_text);
    for (;;) {
        const xml::event e = tokens.next();
        switch (e.kind) {
        case xml::event_kind::start:
        case xml::event_kind::empty: {
            const bool start = e.kind == xml::event_kind::start;
            if (skipped) {
                if (start) ++skipped;
                break;
            }
            const tag t = classify(e.value);
            if (t == tag::body && start) {
                in_body = body_seen = true;
            } else if (t == tag::alternate_content && start) {
                alternates.push_back(out.size());
            } else if (t == tag::fallback && start) {
                if (alternates.empty() || out.size() != alternates.back()) skipped = 1;
            } else if (t == tag::tabs && start) {
                skipped = 1;
            } else if (t == tag::del || t == tag::move_from) {
                // Among a paragraph's own mark properties (w:p, w:pPr, w:rPr) it removes the mark.
                const std::size_t up = start ? 1 : 0;
                if (tokens.open_name(up) == "w:rPr" && tokens.open_name(up + 1) == "w:pPr" &&
                    tokens.open_name(up + 2) == "w:p") {
                    const std::size_t paragraph = tokens.depth() - up - 2;
                    if (removed_marks.empty() || removed_marks.back() != paragraph) removed_marks.push_back(paragraph);
                }
                if (start) ++removed;
            } else if (in_body) {
                if (t == tag::t && start) in_text = removed == 0;
                else if (t == tag::tc && start) in_cell = true;
                else if (removed) break;
                else if (t == tag::br || t == tag::cr) out.push_back('\n');
                else if (t == tag::tab || t == tag::ptab) out.push_back('\t');
                else if (t == tag::no_break_hyphen) out.append("\xE2\x80\x91");  // U+2011
            }
            break;
        }
        case xml::event_kind::end:
            if (skipped) {
                --skipped;
                break;
            }
            switch (classify(e.value)) {
            case tag::t:
                in_text = false;
                break;
            case tag::body:
                in_body = false;
                break;
            case tag::alternate_content:
                if (!alternates.empty()) alternates.pop_back();
                break;
            case tag::del:
            case tag::move_from:
                if (removed) --removed;
                break;
            case tag::p:
                if (!removed_marks.empty() && removed_marks.back() == tokens.depth() + 1) {
                    removed_marks.pop_back();
                    break;
                }
                if (in_body) out.push_back(in_cell ? ' ' : '\n');
                break;
            case tag::tc:
                if (in_body) {
                    if (!out.empty() && out.back() == ' ') out.pop_back();
                    out.push_back('\t');
                    in_cell = false;
                }
                break;
            case tag::tr:
                if (in_body) {
                    if (!out.empty() && out.back() == '\t') out.pop_back();
                    out.push_back('\n');
                }
                break;
            default:
                break;
            }
            break;
        case xml::event_kind::text:
            if (in_text && !skipped) append_text(out, e.value);
            break;
        case xml::event_kind::reference:
            if (in_text && !skipped) {
                if (status s = resolve_reference(e.value, out); !s) return s.error();
            }
            break;
        case xml::event_kind::doctype:
            return fail("DTD non consentito nei DOCX");
        case xml::event_kind::error:
            return fail("Errore XML: " + tokens.error_text());
        case xml::event_kind::eof:
            if (!body_seen || in_body) return fail("Corpo del documento mancante o incompleto");
            while (!out.empty() && out.back() == '\n') out.pop_back();
            if (text::trim_white_space(out).empty()) return fail("Nessun testo estraibile dal DOCX");
            return out;
        }
    }
}

result<std::string> extract_docx_text(std::span<const std::byte> docx) {
    result<bytes_buffer> xml_part = read_part(docx);
    if (!xml_part) return xml_part.error();
    return text_of_document_xml(xml_part->text());
}

}  // namespace velt::docx_extract
