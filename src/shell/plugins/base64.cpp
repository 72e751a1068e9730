#include "shell/plugins/base64.hpp"

#include <algorithm>

#include <openssl/evp.h>

namespace velt::shell::plugins {

std::string to_base64(std::string_view bytes) {
    // EVP_EncodeBlock takes an int length and writes a NUL after its output: encode in blocks
    // whose size is a multiple of 3 (no padding before the last block) into a buffer with room
    // for the NUL, which the final resize drops.
    constexpr std::size_t block = 3 * 1024 * 1024;
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    std::size_t used = 0;
    while (!bytes.empty()) {
        std::size_t n = std::min(block, bytes.size());
        int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + used),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(n));
        used += static_cast<std::size_t>(written);
        bytes.remove_prefix(n);
    }
    out.resize(used);
    return out;
}

}  // namespace velt::shell::plugins
