/*
 * Checks that a text has the shape of a 64-digit hexadecimal SHA-256 digest.
 */
#include "support/hex.hpp"

#include <algorithm>

namespace velt::hex {

// The length is checked first, so characters are scanned only for 64-byte input.
bool is_sha256_lower(std::string_view s) {
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_sha256_any_case(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace velt::hex
