#pragma once
// Version 4 UUIDs (libuuid) in the 36-character lower-case hyphenated form.

#include <string>

namespace velt::uuid {

std::string new_v4();

}  // namespace velt::uuid
