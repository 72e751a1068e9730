/*
 * Holds the tokenizer's out-of-line parts: the constructor's checks, the fault messages with their
 * byte offsets, the exact attribute scan, and the markup that begins with "<!" or "<?". Every
 * `fail` and a doctype set `m_done` and store the event in `m_final`, so each later `next()`
 * returns that same event. Comments, processing instructions and CDATA sections return nullopt,
 * and `next()` keeps looping over them.
 */
#include "docx/xml.hpp"

#include <limits>

namespace velt::docx_extract::xml {

namespace {

// `pos` must be at most `s.size()`, or the unsigned difference wraps around; the callers here pass
// 0 or the current position.
bool starts_with_at(std::string_view s, std::size_t pos, std::string_view prefix) {
    return s.size() - pos >= prefix.size() && s.compare(pos, prefix.size(), prefix) == 0;
}

// Folds only ASCII letters, which is enough to match "DOCTYPE" in any case.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

std::string at_byte(std::size_t pos) { return " at byte " + std::to_string(pos); }

// A short excerpt of printable ASCII from `pos`, for error texts (always valid UTF-8).
std::string excerpt(std::string_view s, std::size_t pos) {
    std::string out;
    for (std::size_t i = pos; i < s.size() && out.size() < 24; ++i) {
        const char c = s[i];
        if (c < 0x20 || c > 0x7E) break;
        out.push_back(c);
    }
    return out;
}

}  // namespace

// For example, with 100 bytes where byte 64 is the second byte of a two-byte character, `cut`
// backs up to 63 and the result is those 63 bytes plus "...".
std::string shown(std::string_view utf8) {
    if (utf8.size() <= 64) return std::string(utf8);
    std::size_t cut = 64;
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
    return std::string(utf8.substr(0, cut)) + "...";
}

tokenizer::tokenizer(std::string_view input) : m_in(input) {
    // Open elements store their offset and length as uint32, so larger inputs could not be
    // recorded.
    if (m_in.size() >= std::numeric_limits<std::uint32_t>::max()) {
        fail("input of 4 GiB or more");
        return;
    }
    if (starts_with_at(m_in, 0, "\xEF\xBB\xBF")) m_pos = 3;  // byte order mark
}

event tokenizer::fail(std::string text) {
    m_error = std::move(text);
    m_done = true;
    m_final = {event_kind::error, {}};
    return m_final;
}

event tokenizer::fail(fault f, std::size_t at, std::string_view name) {
    // The fault is raised before `m_pos` leaves the tag's '<', so this test tells an end tag from
    // a start tag.
    const bool in_end_tag = m_in.compare(m_pos, 2, "</") == 0;
    switch (f) {
    case fault::no_name:
        return fail((in_end_tag ? "end tag without a name" : "element name missing after '<'") + at_byte(at));
    case fault::bad_name_char:
        return fail((in_end_tag ? "invalid character in end tag" : "invalid character in element name") +
                    at_byte(at));
    case fault::malformed_end:
        return fail("malformed end tag '</" + shown(name) + "'" + at_byte(at));
    case fault::nothing_open:
        return fail("end tag '</" + shown(name) + ">' with no open element" + at_byte(at));
    case fault::mismatch:
        return fail("end tag '</" + shown(name) + ">' does not match '<" +
                    shown(m_in.substr(m_open.back().at, m_open.back().size)) + ">'" + at_byte(at));
    case fault::bad_reference:
        return fail("'&' not followed by a reference closed by ';'" + at_byte(at));
    case fault::empty_reference:
        return fail("empty reference '&;'" + at_byte(at));
    }
    // Reached only by a value outside the listed faults.
    return fail("unknown fault" + at_byte(at));
}

// Alternates unquoted runs with quoted values. In `<a x="1>2">` the '>' inside the quotes is
// skipped and the last one ends the tag.
event tokenizer::exact_tag_end(std::string_view name, std::size_t i) {
    // Attributes are skipped; quoted values may hold '>' but never '<'.
    const std::size_t n = m_in.size();
    const char* d = m_in.data();
    for (;;) {
        while (i < n && !(detail::class_of(d[i]) & detail::k_stops_attributes)) ++i;
        if (i == n) break;
        const char c = d[i];
        if (c == '>') return opened(name, i);
        if (c == '<') return fail("'<' inside the tag '<" + shown(name) + "'" + at_byte(i));
        const char quote = c;
        ++i;
        while (i < n && d[i] != quote && d[i] != '<') ++i;
        if (i == n) break;
        if (d[i] == '<') return fail("'<' inside an attribute value" + at_byte(i));
        ++i;
    }
    // Reports the offset of the tag's '<', not the end of the input.
    return fail("unterminated tag '<" + shown(name) + "'" + at_byte(m_pos));
}

std::optional<event> tokenizer::markup() {
    // `next()` sends "</" and names elsewhere, so this case is a '<' that is the last byte.
    if (m_pos + 1 >= m_in.size()) return fail("'<' at the end of the input" + at_byte(m_pos));
    if (m_in[m_pos + 1] == '!') return declaration();
    // "<?": a processing instruction or the XML declaration.
    const std::size_t close = m_in.find("?>", m_pos + 2);
    if (close == std::string_view::npos) return fail("unterminated processing instruction" + at_byte(m_pos));
    m_pos = close + 2;
    return std::nullopt;
}

std::optional<event> tokenizer::declaration() {
    const std::size_t at = m_pos;
    if (starts_with_at(m_in, at, "<!--")) {
        // The first "--" must close the comment. In "<!-- a -- b -->" it fails at " a --".
        const std::size_t dashes = m_in.find("--", at + 4);
        if (dashes == std::string_view::npos) return fail("unterminated comment" + at_byte(at));
        if (dashes + 2 >= m_in.size() || m_in[dashes + 2] != '>')
            return fail("'--' inside a comment" + at_byte(dashes));
        m_pos = dashes + 3;
        return std::nullopt;
    }
    if (starts_with_at(m_in, at, "<![CDATA[")) {
        // The section's contents are dropped and never reach the caller as text.
        const std::size_t close = m_in.find("]]>", at + 9);
        if (close == std::string_view::npos) return fail("unterminated CDATA section" + at_byte(at));
        m_pos = close + 3;
        return std::nullopt;
    }
    // The length check ensures that all nine bytes of "<!DOCTYPE" lie within the input.
    if (m_in.size() - at >= 9 && ascii_iequal(m_in.substr(at + 2, 7), "DOCTYPE")) {
        m_done = true;
        m_final = {event_kind::doctype, {}};
        return m_final;
    }
    return fail("unsupported markup '" + excerpt(m_in, at) + "'" + at_byte(at));
}

}  // namespace velt::docx_extract::xml
