#pragma once
// UTF-8 text helpers.
//
// `lossy_utf8` keeps valid UTF-8 as it is and replaces each maximal invalid subsequence with one
// U+FFFD (the Unicode "substitution of maximal subparts" practice), so the result is always valid.
// `trim_white_space` removes leading and trailing characters with the Unicode White_Space
// property (not only ASCII blanks); the input must be valid UTF-8. Blank text is what has nothing
// left after that trim.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velt::text {

bool is_valid_utf8(std::string_view bytes);

// Byte offset of the first invalid sequence, or nullopt for valid UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

std::string lossy_utf8(std::string_view bytes);

bool is_white_space(char32_t c);

std::string_view trim_white_space(std::string_view utf8);

// Empty or white space only. Text that is not valid UTF-8 is never blank (something is left).
inline bool is_blank(std::string_view s) { return is_valid_utf8(s) && trim_white_space(s).empty(); }

// Number of code points of valid UTF-8.
std::size_t code_point_count(std::string_view utf8);

}  // namespace velt::text
