#pragma once
// Shape checks for SHA-256 digest text.

#include <string_view>

namespace velt::hex {

// Exactly 64 characters, each 0-9 or a-f.
bool is_sha256_lower(std::string_view s);

// Exactly 64 characters, each 0-9, a-f or A-F.
bool is_sha256_any_case(std::string_view s);

}  // namespace velt::hex
