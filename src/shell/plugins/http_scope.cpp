#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include <curl/curl.h>

#include "shell/plugins/http_fetch.hpp"
#include "support/curl_handle.hpp"

namespace velt::shell::plugins {

namespace {


// A part of the parsed URL; nullopt when the URL has none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* raw = nullptr;
    // A part the URL lacks is an error from curl_url_get, so that case and a null pointer both
    // give nullopt.
    if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
    // Frees libcurl's string with curl_free once the copy on the next line has been made.
    curl::text owned(raw);
    return std::string(raw);
}

std::string lower(std::string text) {
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

result<scoped_url> check_url(std::string_view url) {
    failure refused = fail("url not allowed on the configured scope: " + std::string(url));
    // curl_url_set reads a C string, so an embedded NUL would cut the URL short; such input is
    // refused before parsing.
    if (url.find('\0') != std::string_view::npos) return refused;
    curl::url_handle parsed(curl_url());
    if (!parsed) return refused;
    if (curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return refused;
    auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    if (!scheme || lower(*scheme) != "http") return refused;
    if (url_part(parsed.get(), CURLUPART_USER) || url_part(parsed.get(), CURLUPART_PASSWORD) ||
        url_part(parsed.get(), CURLUPART_OPTIONS)) {
        return refused;
    }
    auto host = url_part(parsed.get(), CURLUPART_HOST);
    if (!host) return refused;
    std::string name = lower(*host);
    // Exact names only: "[::1]" or "localhost.example" are refused, while case is ignored, so
    // "LocalHost" passes.
    if (name != "127.0.0.1" && name != "localhost") return refused;
    auto normalised = url_part(parsed.get(), CURLUPART_URL);
    if (!normalised) return refused;
    char* port_text = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_PORT, &port_text, CURLU_DEFAULT_PORT) != CURLUE_OK || !port_text)
        return refused;
    curl::text owned_port(port_text);
    std::uint16_t port = 0;
    const std::string_view digits(port_text);
    // Parsing into uint16_t refuses ports above 65535 as out of range, and the end check refuses
    // any trailing text.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return refused;
    return scoped_url{*normalised, port};
}

}  // namespace velt::shell::plugins
