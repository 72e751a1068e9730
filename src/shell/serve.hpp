#pragma once
// Serving the embedded page under `velt://localhost/`.
//
// `serve` maps a request URI to a response: only the host "localhost" of the app scheme is served;
// the path (query and fragment ignored) is looked up in the asset table with its fallbacks and
// decompressed. An HTML page has each script-nonce placeholder replaced by a fresh nonce (one per
// occurrence; the same for style nonces), and every response carries the security policy with the
// Content-Type in the same header set. Pure apart from the nonce source; safe from any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/context.hpp"

namespace velt::shell {

inline constexpr std::string_view k_app_scheme = "velt";
inline constexpr std::string_view k_app_origin = "velt://localhost";
inline constexpr std::string_view k_script_nonce_placeholder = "__VELT_SCRIPT_NONCE__";
inline constexpr std::string_view k_style_nonce_placeholder = "__VELT_STYLE_NONCE__";

struct served_asset {
    int status = 200;
    std::string mime;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Type first
};

using nonce_source = std::function<result<std::string>()>;

// A fresh random nonce (Base64 of 32 random bytes from OpenSSL's generator).
result<std::string> new_nonce();

// True for "velt://localhost/..." (the page's own origin, any path).
bool is_app_url(std::string_view uri);

// The path part of an app URL ("/index.html"), without query or fragment; nullopt when `uri` is
// not an app URL.
std::optional<std::string> app_path(std::string_view uri);

result<served_asset> serve(const app_context& context, std::string_view uri,
                          const nonce_source& nonce = new_nonce);

}  // namespace velt::shell
