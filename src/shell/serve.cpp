/*
 * Builds responses for app URLs from the embedded asset table. serve checks the URI with app_path,
 * then finds and decompresses the asset. In HTML bodies it swaps nonce placeholders through
 * replace_nonces, then attaches Content-Type and a policy header built from the nonces it
 * collected.
 */
#include "shell/serve.hpp"

#include <openssl/rand.h>

#include <array>

#include "support/sha256.hpp"

namespace velt::shell {

namespace {

// Replaces every occurrence of `placeholder` with a fresh nonce and collects the nonces.
status replace_nonces(std::string& html, std::string_view placeholder, std::vector<std::string>& nonces,
                      const nonce_source& nonce) {
    // Searching resumes after the inserted nonce, so nonce text is never rescanned;
    // "x__VELT_SCRIPT_NONCE__y__VELT_SCRIPT_NONCE__" gets two different nonces and two entries in
    // nonces.
    for (std::size_t at = html.find(placeholder); at != std::string::npos; at = html.find(placeholder, at)) {
        auto fresh = nonce();
        // On failure the body is left part-replaced; serve then returns the error, so that body is
        // never sent.
        if (!fresh) return fresh.error();
        html.replace(at, placeholder.size(), *fresh);
        at += fresh->size();
        nonces.push_back(std::move(*fresh));
    }
    return {};
}

}  // namespace

result<std::string> new_nonce() {
    // The digest type serves only as a 32-byte buffer; RAND_bytes returns 1 on success.
    sha256::digest bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return fail("no random source for a nonce");
    return sha256::to_base64(bytes);
}

bool is_app_url(std::string_view uri) {
    return uri.starts_with(k_app_origin) && uri.size() > k_app_origin.size() && uri[k_app_origin.size()] == '/';
}

std::optional<std::string> app_path(std::string_view uri) {
    if (!is_app_url(uri)) return std::nullopt;
    std::string_view path = uri.substr(k_app_origin.size());
    path = path.substr(0, path.find_first_of("?#"));
    return std::string(path);
}

result<served_asset> serve(const app_context& context, std::string_view uri,
                          const nonce_source& nonce) {
    auto path = app_path(uri);
    if (!path) return fail("not an address of the application: " + std::string(uri));
    const auto* asset = assets::find(*context.assets, *path);
    if (asset == nullptr) return fail("no page in the embedded assets");
    auto bytes = assets::decompress(*asset);
    if (!bytes) return bytes.error();

    served_asset out;
    out.mime = std::string(asset->mime);
    out.body = std::move(*bytes);
    page_nonces nonces;
    // A prefix match, so "text/html; charset=utf-8" also gets nonces; other types keep their bytes
    // and pass empty nonce lists to the policy.
    if (out.mime.starts_with("text/html")) {
        if (auto s = replace_nonces(out.body, k_script_nonce_placeholder, nonces.script, nonce); !s) return s.error();
        if (auto s = replace_nonces(out.body, k_style_nonce_placeholder, nonces.style, nonce); !s) return s.error();
    }
    out.headers.emplace_back("Content-Type", out.mime);
    out.headers.emplace_back("Content-Security-Policy", policy_header(context, nonces));
    return out;
}

}  // namespace velt::shell
