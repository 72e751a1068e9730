#pragma once
// Version 4 UUIDs (libuuid) in the 36-character lower-case hyphenated form, and a parser for the
// four textual forms a UUID is commonly written in.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velt::uuid {

std::string new_v4();

// Accepts 32 hexadecimal digits; the hyphenated 8-4-4-4-12 form; that form in braces; and the URN
// form ("urn:uuid:" in any case, then the hyphenated form). Hexadecimal digits in either case; the
// version and variant bits are not checked. The 16 bytes, or nullopt.
std::optional<std::array<unsigned char, 16>> parse_permissive(std::string_view text);

}  // namespace velt::uuid
