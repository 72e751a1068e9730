/*
 * Creates random version 4 UUIDs with libuuid and parses UUID text in four forms. parse_permissive
 * picks the form by length alone (32, 36, 38 or 45 characters) and strips the braces or the
 * "urn:uuid:" prefix. It leaves the digits to parse_digits, which fills 16 bytes two hex digits at
 * a time.
 */
#include "support/uuid.hpp"

#include <uuid/uuid.h>

namespace velt::uuid {

std::string new_v4() {
    uuid_t raw;
    uuid_generate_random(raw);
    char text[37];
    uuid_unparse_lower(raw, text);
    // The unparsed text is 36 characters plus its terminator, which the 37-byte buffer holds.
    return std::string(text, 36);
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 32 digits, with hyphens exactly at 8, 13, 18 and 23 when `hyphenated`.
std::optional<std::array<unsigned char, 16>> parse_digits(std::string_view s, bool hyphenated) {
    std::array<unsigned char, 16> out{};
    std::size_t digit = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool hyphen_here = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
        if (hyphen_here) {
            if (s[i] != '-') return std::nullopt;
            continue;
        }
        int v = hex_value(s[i]);
        if (v < 0 || digit >= 32) return std::nullopt;
        // An even digit fills the high nibble and an odd one the low nibble, so "a1" gives byte
        // 0xa1.
        out[digit / 2] = static_cast<unsigned char>(out[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
        ++digit;
    }
    if (digit != 32) return std::nullopt;
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        // Only a is folded, so b must already be lower case, as the "urn:uuid:" literal is.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<std::array<unsigned char, 16>> parse_permissive(std::string_view text) {
    switch (text.size()) {
        case 32: return parse_digits(text, false);
        case 36: return parse_digits(text, true);
        case 38:
            if (text.front() != '{' || text.back() != '}') return std::nullopt;
            return parse_digits(text.substr(1, 36), true);
        case 45:
            if (!iequals_ascii(text.substr(0, 9), "urn:uuid:")) return std::nullopt;
            return parse_digits(text.substr(9), true);
        default: return std::nullopt;
    }
}

}  // namespace velt::uuid
