/*
 * Computes SHA-256 through an OpenSSL digest context held behind an implementation pointer, and
 * formats digests as hex or Base64. A hasher creates and initialises its context on construction,
 * takes bytes through update and produces the digest with finish. of and hex_of run that sequence
 * over one buffer.
 */
#include "support/sha256.hpp"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace velt::sha256 {

struct hasher::impl {
    EVP_MD_CTX* ctx = nullptr;
    ~impl() { EVP_MD_CTX_free(ctx); }
};

hasher::hasher() : m_impl(std::make_unique<impl>()) {
    m_impl->ctx = EVP_MD_CTX_new();
    // Failure either to create or to initialise the context is thrown as bad_alloc.
    if (m_impl->ctx == nullptr || EVP_DigestInit_ex2(m_impl->ctx, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

hasher::~hasher() = default;
hasher::hasher(hasher&&) noexcept = default;
hasher& hasher::operator=(hasher&&) noexcept = default;

void hasher::update(const void* data, std::size_t size) {
    if (size != 0) EVP_DigestUpdate(m_impl->ctx, data, size);
}

digest hasher::finish() {
    digest d{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_impl->ctx, d.data(), &length);
    return d;
}

std::string hasher::finish_hex() { return to_hex(finish()); }

digest of(std::string_view bytes) {
    hasher h;
    h.update(bytes);
    return h.finish();
}

std::string hex_of(std::string_view bytes) { return to_hex(of(bytes)); }

std::string to_hex(const digest& d) {
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string out(64, '0');
    for (std::size_t i = 0; i < d.size(); ++i) {
        // Each byte gives its high nibble, then its low nibble, so 0x3f becomes "3f".
        out[2 * i] = k_digits[d[i] >> 4];
        out[2 * i + 1] = k_digits[d[i] & 0x0f];
    }
    return out;
}

std::string to_base64(const digest& d) {
    // 32 bytes encode to 44 characters plus the terminator the encoder writes, which fits in 48.
    unsigned char out[48];
    int n = EVP_EncodeBlock(out, d.data(), static_cast<int>(d.size()));
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

}  // namespace velt::sha256
