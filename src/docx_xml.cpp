#include "docx_xml.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>

namespace velt::docx_extract::xml {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Classes of bytes: what ends the scan of a tag's attributes; what ends an element name as
// written in a tag (XML blanks, '/', '>'); what can never stand in an element name.
constexpr unsigned char stops_attributes = 1, ends_a_name = 2, bad_in_a_name = 4;
constexpr auto byte_class = [] {
    std::array<unsigned char, 256> t{};
    for (unsigned char c : {'>', '<', '"', '\''}) t[c] |= stops_attributes;
    for (unsigned char c : {' ', '\t', '\r', '\n', '/', '>'}) t[c] |= ends_a_name;
    for (unsigned char c : {'<', '&', '"', '\'', '='}) t[c] |= bad_in_a_name;
    return t;
}();

// The position of the '>' that ends a tag whose attributes start at `i`, when the bytes up to it
// hold no '<', no apostrophe and an even number of double quotes (so that '>' stands outside any
// value); npos when that cannot be shown from whole 16-byte blocks.
std::size_t plain_tag_end(const char* d, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    const __m128i gt = _mm_set1_epi8('>'), lt = _mm_set1_epi8('<');
    const __m128i dq = _mm_set1_epi8('"'), sq = _mm_set1_epi8('\'');
    unsigned parity = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        const auto stop = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, lt))));
        const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, dq)));
        const auto apostrophes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, sq)));
        const unsigned before = stop ? (1u << __builtin_ctz(stop)) - 1 : 0xFFFFu;
        if (apostrophes & before) return std::string_view::npos;
        parity ^= static_cast<unsigned>(__builtin_parity(quotes & before));
        if (stop) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(stop));
            return d[at] == '>' && parity == 0 ? at : std::string_view::npos;
        }
    }
#else
    (void)d, (void)i, (void)n;
#endif
    return std::string_view::npos;
}

// The end of an element name that starts at `i`: the first byte that ends a name or cannot stand
// in one (n if none). Names are short, so a plain loop does better here than 16-byte blocks.
std::size_t name_end(const char* d, std::size_t i, std::size_t n);

unsigned char class_of(char c) { return byte_class[static_cast<unsigned char>(c)]; }
bool ends_name(char c) { return (class_of(c) & ends_a_name) != 0; }

std::size_t name_end(const char* d, std::size_t i, std::size_t n) {
    while (i < n && !(class_of(d[i]) & (ends_a_name | bad_in_a_name))) ++i;
    return i;
}

bool starts_with_at(std::string_view s, std::size_t pos, std::string_view prefix) {
    return s.size() - pos >= prefix.size() && s.compare(pos, prefix.size(), prefix) == 0;
}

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

std::string shown(std::string_view utf8) {
    if (utf8.size() <= 64) return std::string(utf8);
    std::size_t cut = 64;
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
    return std::string(utf8.substr(0, cut)) + "...";
}

tokenizer::tokenizer(std::string_view input) : m_in(input) {
    if (m_in.size() >= std::numeric_limits<std::uint32_t>::max()) {
        m_done = true;
        m_error = "input of 4 GiB or more";
        m_final = {event_kind::error, {}};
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

std::string_view tokenizer::name_at(std::uint32_t offset) const {
    std::size_t end = offset;
    while (end < m_in.size() && !ends_name(m_in[end])) ++end;
    return m_in.substr(offset, end - offset);
}

event tokenizer::next() {
    const std::size_t n = m_in.size();
    for (;;) {
        if (m_done) return m_final;
        if (m_pos >= n) {
            m_done = true;
            m_final = {event_kind::eof, {}};
            return m_final;
        }
        if (m_in[m_pos] != '<') return content();
        if (m_pos + 1 < n) {
            const char c = m_in[m_pos + 1];
            if (c == '/') return end_tag();
            if (c != '!' && c != '?') return start_tag();
        }
        if (std::optional<event> e = markup()) return *e;
        // A comment, processing instruction or CDATA section was consumed: go on.
    }
}

std::size_t tokenizer::next_of(char c, std::size_t& cached) {
    if (cached == std::string_view::npos || (cached >= m_pos && cached < m_in.size())) return cached;
    const void* hit = std::memchr(m_in.data() + m_pos, c, m_in.size() - m_pos);
    cached = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - m_in.data())
                 : std::string_view::npos;
    return cached;
}

event tokenizer::content() {
    const std::size_t n = m_in.size();
    if (m_in[m_pos] == '&') {
        const std::size_t start = m_pos + 1;
        std::size_t i = start;
        while (i < n && m_in[i] != ';' && m_in[i] != '<' && m_in[i] != '&' && !is_blank(m_in[i])) ++i;
        if (i == n || m_in[i] != ';')
            return fail("'&' not followed by a reference closed by ';'" + at_byte(m_pos));
        if (i == start) return fail("empty reference '&;'" + at_byte(m_pos));
        m_pos = i + 1;
        return {event_kind::reference, m_in.substr(start, i - start)};
    }
    // Character data up to the next '<' or '&'. Both searches are cached, so that each byte is
    // scanned once even when one of the two is far away or absent.
    const std::size_t start = m_pos;
    const std::size_t end = std::min({next_of('<', m_next_lt), next_of('&', m_next_amp), n});
    m_pos = end;
    return {event_kind::text, m_in.substr(start, end - start)};
}

std::optional<event> tokenizer::markup() {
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
        const std::size_t dashes = m_in.find("--", at + 4);
        if (dashes == std::string_view::npos) return fail("unterminated comment" + at_byte(at));
        if (dashes + 2 >= m_in.size() || m_in[dashes + 2] != '>')
            return fail("'--' inside a comment" + at_byte(dashes));
        m_pos = dashes + 3;
        return std::nullopt;
    }
    if (starts_with_at(m_in, at, "<![CDATA[")) {
        const std::size_t close = m_in.find("]]>", at + 9);
        if (close == std::string_view::npos) return fail("unterminated CDATA section" + at_byte(at));
        m_pos = close + 3;
        return std::nullopt;
    }
    if (m_in.size() - at >= 9 && ascii_iequal(m_in.substr(at + 2, 7), "DOCTYPE")) {
        m_done = true;
        m_final = {event_kind::doctype, {}};
        return m_final;
    }
    return fail("unsupported markup '" + excerpt(m_in, at) + "'" + at_byte(at));
}

std::optional<std::string_view> tokenizer::tag_name(std::size_t start, const char* missing, const char* invalid) {
    const std::size_t n = m_in.size();
    const std::size_t end = name_end(m_in.data(), start, n);
    if (end < n && (class_of(m_in[end]) & bad_in_a_name)) {
        fail(invalid + at_byte(end));
        return std::nullopt;
    }
    if (end == start) {
        fail(missing + at_byte(m_pos));
        return std::nullopt;
    }
    return m_in.substr(start, end - start);
}

event tokenizer::end_tag() {
    const std::size_t at = m_pos;
    const std::size_t n = m_in.size();
    const std::size_t start = at + 2;
    const auto read = tag_name(start, "end tag without a name", "invalid character in end tag");
    if (!read) return m_final;
    const std::string_view name = *read;
    std::size_t i = start + name.size();
    while (i < n && is_blank(m_in[i])) ++i;
    if (i == n || m_in[i] != '>')
        return fail("malformed end tag '</" + shown(name) + "'" + at_byte(at));
    if (m_open.empty())
        return fail("end tag '</" + shown(name) + ">' with no open element" + at_byte(at));
    const std::size_t open_at = m_open.back();
    const bool same = m_in.compare(open_at, name.size(), name) == 0 && open_at + name.size() < n &&
                      ends_name(m_in[open_at + name.size()]);
    if (!same) {
        const std::string_view open = name_at(m_open.back());
        return fail("end tag '</" + shown(name) + ">' does not match '<" + shown(open) +
                    ">'" + at_byte(at));
    }
    m_open.pop_back();
    m_pos = i + 1;
    return {event_kind::end, name};
}

event tokenizer::start_tag() {
    const std::size_t at = m_pos;
    const std::size_t n = m_in.size();
    const std::size_t start = at + 1;
    const auto read = tag_name(start, "element name missing after '<'", "invalid character in element name");
    if (!read) return m_final;
    const std::string_view name = *read;
    std::size_t i = start + name.size();
    // The rest of the tag: attributes are skipped, quoted values may hold '>' but never '<'.
    // The common shape (double quotes only, no '>' inside them) is found sixteen bytes at a time;
    // anything else takes the exact scan below.
    const char* d = m_in.data();
    if (const std::size_t gt = plain_tag_end(d, i, n); gt != std::string_view::npos) {
        i = gt;
    } else {
        for (;;) {
            while (i < n && !(class_of(d[i]) & stops_attributes)) ++i;
            if (i == n) break;
            const char c = d[i];
            if (c == '>') break;
            if (c == '<') return fail("'<' inside the tag '<" + shown(name) + "'" + at_byte(i));
            // An attribute value: up to the same quote, with no '<' inside.
            const char quote = c;
            ++i;
            while (i < n && d[i] != quote && d[i] != '<') ++i;
            if (i == n) break;
            if (d[i] == '<') return fail("'<' inside an attribute value" + at_byte(i));
            ++i;
        }
        if (i == n) return fail("unterminated tag '<" + shown(name) + "'" + at_byte(at));
    }
    m_pos = i + 1;
    if (m_in[i - 1] == '/' && i - 1 >= start + name.size()) return {event_kind::empty, name};
    m_open.push_back(static_cast<std::uint32_t>(start));
    return {event_kind::start, name};
}

}  // namespace velt::docx_extract::xml
