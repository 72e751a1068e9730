/*
 * Builds the fixed application context and renders its Content-Security-Policy header.
 * `build_context` takes the version text from the default product fields, parses it with
 * `parse_version` (a cursor over a string_view advanced by `read_number` and `take`), and fills in
 * the policy, assets, icon and build-dependent window settings. `policy_header` then walks the six
 * directives in array order, adding nonces and asset hashes only to the script and style sources.
 */
#include "shell/context.hpp"

#include <charconv>

namespace velt::shell {

namespace {

// connect-src: the page talks to the shell through a script message handler, which needs no
// address, so only the page's own origin remains. script-src: the Markdown renderer and the
// sanitizer are bundled into the page, so no CDN origin is admitted.
constexpr std::array<policy_directive, 6> k_policy{{
    {"connect-src", "'self'"},
    {"default-src", "'self'"},
    {"font-src", "'self' data:"},
    {"img-src", "'self' data: blob:"},
    {"script-src", "'self'"},
    {"style-src", "'self' 'unsafe-inline'"},
}};

// Parses a decimal unsigned number at the front of `text` and advances past its digits. It fails
// with `text` unchanged when there is no digit or the value exceeds the 32-bit range; leading
// zeros are accepted, so "01" reads as 1.
bool read_number(std::string_view& text, std::uint32_t& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc{} || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

// Consumes exactly one expected character; an empty or mismatching text is left as is.
bool take(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

}  // namespace

// Example: "0.9.9-beta.1" gives 0, 9, 9 and pre "beta.1". "1.2" fails at the second dot, "1.2.3-"
// fails on the empty suffix, and "1.2.3+x" fails because only '-' may follow the patch. The suffix
// text itself is not checked.
std::optional<semantic_version> parse_version(std::string_view text) {
    semantic_version v;
    if (!read_number(text, v.major) || !take(text, '.') || !read_number(text, v.minor) || !take(text, '.') ||
        !read_number(text, v.patch))
        return std::nullopt;
    // No suffix leaves `pre` empty.
    if (text.empty()) return v;
    if (!take(text, '-') || text.empty()) return std::nullopt;
    v.pre = std::string(text);
    return v;
}

// Only the address of `table` is kept, so the table must outlive every use of the returned
// context.
result<app_context> build_context(const assets::asset_table& table) {
    app_context context;
    // The version is parsed from the default-constructed product fields, so the result depends
    // only on the compiled-in text.
    auto version = parse_version(context.product.version);
    if (!version) return fail("invalid version " + std::string(context.product.version));
    context.version = *version;
    context.policy = k_policy;
    context.assets = &table;
    context.icon_rgba = default_icon_rgba();
#if defined(VELT_DEVELOPMENT_BUILD)
    context.window.developer_tools = true;
#endif
#if defined(VELT_DEV_SERVER)
    // Set only in builds made with VELT_DEV_SERVER; otherwise `dev_url` stays empty.
    context.build.dev_url = "http://localhost:5173/";
#endif
    return context;
}

namespace {

// Each nonce becomes " 'nonce-<value>'", inserted as is; an empty list adds nothing.
void append_nonces(std::string& out, const std::vector<std::string>& nonces) {
    for (const auto& nonce : nonces) {
        out += " 'nonce-";
        out += nonce;
        out += '\'';
    }
}

}  // namespace

// Example: with one script nonce "n1" and no hashes, the script directive reads "script-src 'self'
// 'nonce-n1'". Directives are joined with "; " and no separator is placed before the first.
std::string policy_header(const app_context& context, const page_nonces& nonces) {
    std::string out;
    for (const auto& d : context.policy) {
        if (!out.empty()) out += "; ";
        out += d.name;
        out += ' ';
        out += d.value;
        if (d.name == "style-src") append_nonces(out, nonces.style);
        if (d.name != "script-src") continue;
        append_nonces(out, nonces.script);
        // A context without an asset table, as a default-constructed one has, gets nonces but no
        // hashes.
        if (context.assets == nullptr) continue;
        // Each hash is appended after a single space exactly as the table holds it.
        for (auto hash : context.assets->script_hashes) {
            out += ' ';
            out += hash;
        }
    }
    return out;
}

}  // namespace velt::shell
