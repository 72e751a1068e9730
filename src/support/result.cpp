#include "support/result.hpp"

#include <cstring>
#include <string>

namespace velt {

std::string os_error_text(int errno_value) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* text = strerror_r(errno_value, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(errno_value) + ")";
}

failure os_error(int errno_value) { return failure{os_error_text(errno_value), errno_value}; }

failure wrap(std::string_view prefix, const failure& inner) {
    std::string text(prefix);
    text += ": ";
    text += inner.message;
    return failure{std::move(text), inner.errno_value};
}

}  // namespace velt
