#pragma once
// Blank text: nothing left after removing leading and trailing Unicode White_Space.

#include <string_view>

#include "support/text.hpp"

namespace velt::text {

// Empty or white space only. Text that is not valid UTF-8 is never blank (something is left).
inline bool is_blank(std::string_view s) { return is_valid_utf8(s) && trim_white_space(s).empty(); }

}  // namespace velt::text
