#pragma once
// A restricted XML pull tokenizer for the main part of a DOCX package.
//
// It turns UTF-8 text into a stream of events, one per call of `next()`:
//   start      `<name ...>`            the name is pushed on the stack of open elements
//   empty      `<name .../>`           one event, never a start and an end
//   end        `</name>` (blanks allowed before `>`); must match the innermost open element
//   text       raw character data up to the next `<` or `&` (nothing trimmed, no line-end handling)
//   reference  the body of `&...;` (`amp`, `#65`, `#x41`, `nbsp`, ...), not resolved here
//   doctype    `<!DOCTYPE` (any case) was met: the tokenizer stops there, nothing of it is read
//   eof        end of input; elements still open are not an error
//   error      a well-formedness fault; `error_text()` describes it
// Comments (checked: no `--` inside), processing instructions, the XML declaration and CDATA
// sections are consumed and produce no event. Attributes are skipped, never interpreted. No DTD is
// read, so no entity can be declared, loaded or expanded.
//
// After doctype, eof or error every further call returns the same event. The event's `value`
// points into the input, which must outlive the tokenizer. Each byte is examined a bounded number
// of times (linear time); nesting depth costs 8 bytes of memory per level and no recursion.
// Inputs of 4 GiB or more are refused with an error. A tokenizer is not shared between threads.
//
// The common paths (tags, text, references) are defined inline below so that a caller's loop
// compiles into one piece; faults and the rarer markup live in xml.cpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The hot paths are forced inline into the caller's loop (worth about a third of the time).
#if defined(__GNUC__)
#define VELT_XML_HOT [[gnu::always_inline]]
#else
#define VELT_XML_HOT
#endif

namespace velt::docx_extract::xml {

enum class event_kind { start, empty, end, text, reference, doctype, eof, error };

struct event {
    event_kind kind;
    std::string_view value;  // element name, raw text or reference body; empty otherwise
};

// `utf8` for an error text: as it is up to 64 bytes, else cut at a character boundary + "...".
std::string shown(std::string_view utf8);

namespace detail {

// Classes of bytes: what ends the scan of a tag's attributes; what ends an element name as
// written in a tag (XML blanks, '/', '>'); what can never stand in an element name.
inline constexpr unsigned char k_stops_attributes = 1, k_ends_a_name = 2, k_bad_in_a_name = 4;
inline constexpr auto k_byte_class = [] {
    std::array<unsigned char, 256> t{};
    for (unsigned char c : {'>', '<', '"', '\''}) t[c] |= k_stops_attributes;
    for (unsigned char c : {' ', '\t', '\r', '\n', '/', '>'}) t[c] |= k_ends_a_name;
    for (unsigned char c : {'<', '&', '"', '\'', '='}) t[c] |= k_bad_in_a_name;
    return t;
}();

inline unsigned char class_of(char c) { return k_byte_class[static_cast<unsigned char>(c)]; }

// The end of an element name that starts at `i`: the first byte that ends a name or cannot stand
// in one (n if none), found sixteen bytes at a time: the blanks, '/', '"', '&', '\'' and the
// three bytes "<=>".
VELT_XML_HOT inline std::size_t name_end(const char* d, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    const __m128i lt = _mm_set1_epi8('<'), two = _mm_set1_epi8(2);
    while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        const __m128i off = _mm_sub_epi8(v, lt);
        __m128i m = _mm_cmpeq_epi8(_mm_min_epu8(off, two), off);  // '<' <= v <= '>'
        m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
        m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
        m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
        m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
        m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('/')));
        m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
        m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
        m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\'')));
        if (const auto hits = static_cast<unsigned>(_mm_movemask_epi8(m)))
            return i + static_cast<std::size_t>(__builtin_ctz(hits));
        i += 16;
    }
#endif
    while (i < n && !(class_of(d[i]) & (k_ends_a_name | k_bad_in_a_name))) ++i;
    return i;
}

// Whether the `size` bytes at `a` and at `b` are the same, where a < b and b + size <= n (so
// that both may be read as whole words when b + 16 <= n).
VELT_XML_HOT inline bool same_bytes(const char* d, std::size_t a, std::size_t b, std::size_t size, std::size_t n) {
    if (size <= 16 && b + 16 <= n) {
        std::uint64_t x0, y0, x1, y1;
        std::memcpy(&x0, d + a, 8);
        std::memcpy(&y0, d + b, 8);
        std::memcpy(&x1, d + a + 8, 8);
        std::memcpy(&y1, d + b + 8, 8);
        const auto low = [](std::size_t bytes) { return bytes >= 8 ? ~0ull : (1ull << (8 * bytes)) - 1; };
        return ((x0 ^ y0) & low(size)) == 0 && ((x1 ^ y1) & low(size > 8 ? size - 8 : 0)) == 0;
    }
    return std::memcmp(d + a, d + b, size) == 0;
}

// The end of character data that starts at `i`: the first '<' or '&' (n if none), found sixteen
// bytes at a time.
VELT_XML_HOT inline std::size_t text_end(const char* d, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    const __m128i lt = _mm_set1_epi8('<'), amp = _mm_set1_epi8('&');
    while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        if (const auto hits = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, amp)))))
            return i + static_cast<std::size_t>(__builtin_ctz(hits));
        i += 16;
    }
#endif
    while (i < n && d[i] != '<' && d[i] != '&') ++i;
    return i;
}

// The position of the '>' that ends a tag whose attributes start at `i`, when the bytes up to it
// hold no '<', no apostrophe and an even number of double quotes (so that the '>' stands outside
// any value); npos when that cannot be shown from whole 16-byte blocks.
VELT_XML_HOT inline std::size_t plain_tag_end(const char* d, std::size_t i, std::size_t n) {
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

}  // namespace detail

class tokenizer {
public:
    explicit tokenizer(std::string_view input);

    event next();

    // Description of the fault after an error event (English, with the byte offset).
    const std::string& error_text() const { return m_error; }

    // How many elements are open (a start event's element included, an empty one's not).
    std::size_t depth() const { return m_open.size(); }
    // The name of the open element `outward` levels out from the innermost one (0), as written in
    // its start tag; empty when fewer elements are open.
    std::string_view open_name(std::size_t outward) const {
        if (outward >= m_open.size()) return {};
        const open_element e = m_open[m_open.size() - 1 - outward];
        return piece(e.at, e.at + e.size);
    }

private:
    enum class fault { no_name, bad_name_char, malformed_end, nothing_open, mismatch, bad_reference, empty_reference };

    event content();                      // text or a reference
    event start_tag();
    event end_tag();
    std::optional<event> markup();        // "<!", "<?" or a final '<'; nullopt: something ignored was consumed
    std::optional<event> declaration();   // after "<!"
    event exact_tag_end(std::string_view name, std::size_t i);  // attributes not of the plain shape
    event fail(std::string text);
    event fail(fault f, std::size_t at, std::string_view name = {});  // out of line: keeps the hot code small
    event opened(std::string_view name, std::size_t gt);  // after the '>' of a start tag
    // The input from `from` to `to`, both known to be within it (no check).
    std::string_view piece(std::size_t from, std::size_t to) const { return {m_in.data() + from, to - from}; }

    std::string_view m_in;
    std::size_t m_pos = 0;
    struct open_element {
        std::uint32_t at, size;  // where its name stands in the input, and its length
    };
    std::vector<open_element> m_open;
    event m_final{event_kind::eof, {}};
    bool m_done = false;
    std::string m_error;
};

VELT_XML_HOT inline event tokenizer::next() {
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

VELT_XML_HOT inline event tokenizer::content() {
    const std::size_t n = m_in.size();
    if (m_in[m_pos] == '&') {
        const std::size_t start = m_pos + 1;
        std::size_t i = start;
        while (i < n && m_in[i] != ';' && m_in[i] != '<' && m_in[i] != '&' && m_in[i] != ' ' && m_in[i] != '\t' &&
               m_in[i] != '\r' && m_in[i] != '\n')
            ++i;
        if (i == n || m_in[i] != ';') return fail(fault::bad_reference, m_pos);
        if (i == start) return fail(fault::empty_reference, m_pos);
        m_pos = i + 1;
        return {event_kind::reference, piece(start, i)};
    }
    // Character data up to the next '<' or '&'.
    const std::size_t start = m_pos;
    m_pos = detail::text_end(m_in.data(), start, n);
    return {event_kind::text, piece(start, m_pos)};
}

VELT_XML_HOT inline event tokenizer::start_tag() {
    const std::size_t start = m_pos + 1;
    const std::size_t n = m_in.size();
    const std::size_t i = detail::name_end(m_in.data(), start, n);
    const std::string_view name = piece(start, i);
    // A tag without attributes, `<name>` or `<name/>`, ends where its name does.
    if (i + 1 < n && i > start) {
        if (m_in[i] == '>') return opened(name, i);
        if (m_in[i] == '/' && m_in[i + 1] == '>') return opened(name, i + 1);
    }
    if (i < n && (detail::class_of(m_in[i]) & detail::k_bad_in_a_name)) return fail(fault::bad_name_char, i);
    if (i == start) return fail(fault::no_name, m_pos);
    // The common shape of the attributes (double quotes only, no '>' inside them) is found
    // sixteen bytes at a time; anything else takes the exact scan.
    const std::size_t gt = detail::plain_tag_end(m_in.data(), i, n);
    if (gt == std::string_view::npos) return exact_tag_end(name, i);
    return opened(name, gt);
}

VELT_XML_HOT inline event tokenizer::opened(std::string_view name, std::size_t gt) {
    m_pos = gt + 1;
    const std::size_t start = static_cast<std::size_t>(name.data() - m_in.data());
    if (m_in[gt - 1] == '/' && gt - 1 >= start + name.size()) return {event_kind::empty, name};
    m_open.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(name.size())});
    return {event_kind::start, name};
}

VELT_XML_HOT inline event tokenizer::end_tag() {
    const std::size_t at = m_pos;
    const std::size_t n = m_in.size();
    const std::size_t start = at + 2;
    // The common case: the innermost open element's name and '>' at once.
    if (!m_open.empty()) {
        const open_element top = m_open.back();
        const std::size_t gt = start + top.size;
        if (gt < n && m_in[gt] == '>' && detail::same_bytes(m_in.data(), top.at, start, top.size, n)) {
            m_open.pop_back();
            m_pos = gt + 1;
            return {event_kind::end, piece(start, gt)};
        }
    }
    std::size_t i = detail::name_end(m_in.data(), start, n);
    if (i < n && (detail::class_of(m_in[i]) & detail::k_bad_in_a_name)) return fail(fault::bad_name_char, i);
    if (i == start) return fail(fault::no_name, at);
    const std::string_view name = piece(start, i);
    while (i < n && (m_in[i] == ' ' || m_in[i] == '\t' || m_in[i] == '\r' || m_in[i] == '\n')) ++i;
    if (i == n || m_in[i] != '>') return fail(fault::malformed_end, at, name);
    if (m_open.empty()) return fail(fault::nothing_open, at, name);
    // The open element's name, as written at its start tag, must be the same bytes.
    const open_element top = m_open.back();
    if (name.size() != top.size || !detail::same_bytes(m_in.data(), top.at, start, top.size, n))
        return fail(fault::mismatch, at, name);
    m_open.pop_back();
    m_pos = i + 1;
    return {event_kind::end, name};
}

}  // namespace velt::docx_extract::xml
