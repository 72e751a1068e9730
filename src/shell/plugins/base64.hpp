#pragma once
// Standard Base64 (RFC 4648, with padding) for the bytes that cross the bridge as JSON text.

#include <string>
#include <string_view>

namespace velt::shell::plugins {

std::string to_base64(std::string_view bytes);

}  // namespace velt::shell::plugins
