#pragma once
// SHA-256 (OpenSSL EVP). Digests are written as 64 lower-case hexadecimal digits.
//
//   sha256::hasher h;  h.update(chunk) ...;  std::string hex = h.finish_hex();
//
// A hasher is used by one thread at a time; `finish_*` may be called once.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace velt::sha256 {

using digest = std::array<unsigned char, 32>;

class hasher {
public:
    hasher();
    ~hasher();
    hasher(hasher&&) noexcept;
    hasher& operator=(hasher&&) noexcept;

    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    digest finish();
    std::string finish_hex();

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

digest of(std::string_view bytes);
std::string hex_of(std::string_view bytes);
std::string to_hex(const digest& d);
std::string to_base64(const digest& d);

}  // namespace velt::sha256
