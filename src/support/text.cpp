/*
 * Validates, repairs and trims UTF-8 with one decoder, decode_at. It checks the sequence at a
 * position against the well-formed byte ranges and reports either its length or how many bytes
 * form the invalid part. first_invalid_utf8 walks sequences to the first failure. lossy_utf8
 * copies the valid prefix, then replaces each invalid part with U+FFFD. trim_white_space decodes
 * from both ends to drop White_Space characters.
 */
#include "support/text.hpp"

namespace velt::text {

namespace {

// Length of the valid sequence starting at `i` (1..4), or 0 with `bad` set to the length of the
// maximal subpart to replace (at least 1).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c0 = b(i);
    bad = 1;
    if (c0 < 0x80) {
        cp = c0;
        return 1;
    }
    std::size_t need;
    // The second byte's range narrows after E0, ED, F0 and F4, which refuses overlong forms,
    // surrogates and values above U+10FFFF; later bytes always use 80..BF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        need = 1;
        cp = c0 & 0x1F;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        need = 2;
        cp = c0 & 0x0F;
        if (c0 == 0xE0) lo = 0xA0;
        if (c0 == 0xED) hi = 0x9F;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        need = 3;
        cp = c0 & 0x07;
        if (c0 == 0xF0) lo = 0x90;
        if (c0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            // A truncated sequence marks the k bytes read so far as invalid; for example E2 82 at
            // the end gives bad = 2.
            bad = k;
            return 0;
        }
        const unsigned char ck = b(i + k);
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        if (ck < l || ck > h) {
            // The out-of-range byte is left out of the invalid part, so it is decoded again as the
            // start of the next sequence.
            bad = k;
            return 0;
        }
        cp = (cp << 6) | (ck & 0x3F);
    }
    return need + 1;
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        std::size_t bad;
        std::size_t n = decode_at(bytes, i, cp, bad);
        if (n == 0) return i;
        i += n;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) { return !first_invalid_utf8(bytes).has_value(); }

std::string lossy_utf8(std::string_view bytes) {
    auto first = first_invalid_utf8(bytes);
    if (!first) return std::string(bytes);
    std::string out(bytes.substr(0, *first));
    std::size_t i = *first;
    while (i < bytes.size()) {
        char32_t cp;
        std::size_t bad;
        std::size_t n = decode_at(bytes, i, cp, bad);
        if (n == 0) {
            // Stepping by bad rather than by 1 gives one replacement per maximal invalid subpart.
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        char32_t cp;
        std::size_t bad;
        std::size_t n = decode_at(s, start, cp, bad);
        if (n == 0 || !is_white_space(cp)) break;
        start += n;
    }
    std::size_t end = s.size();
    while (end > start) {
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
        char32_t cp;
        std::size_t bad;
        std::size_t n = decode_at(s, begin, cp, bad);
        if (n == 0 || begin + n != end || !is_white_space(cp)) break;
        end = begin;
    }
    return s.substr(start, end - start);
}

std::size_t code_point_count(std::string_view utf8) {
    std::size_t count = 0;
    for (char c : utf8)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

}  // namespace velt::text
