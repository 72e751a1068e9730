#pragma once
// The application context: everything the shell needs that is fixed when the application is
// built (product information, the one window, the security policy, the permission grant, the
// embedded assets, the default icon, build settings). Built once by `build_context` on the
// context thread, then read-only; safe to read from any thread.
//
// Security policy: `policy_header` joins the directives with "; " and appends to script-src the
// nonces handed in (one per placeholder of the served page) and the asset table's script hashes;
// style nonces go to style-src.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"

namespace velt::shell {

struct product_info {
    std::string_view name = "Velt";
    std::string_view version = "0.9.9-beta.1";
    std::string_view identifier = "app.velt.local";
    std::string_view package_name = "Velt";
    std::string_view package_authors = "Velt";
    std::string_view package_description = "Velt local-first desktop beta";
    std::string_view package_short_name = "velt-local";
};

struct semantic_version {
    std::uint32_t major = 0, minor = 0, patch = 0;
    std::string pre;  // "beta.1"
};

// Parses "MAJOR.MINOR.PATCH[-PRE]".
std::optional<semantic_version> parse_version(std::string_view text);

struct window_config {
    std::string_view label = "main";
    std::string_view page = "index.html";
    std::string_view title = "Velt \u2014 0.9.9 BETA";
    int width = 1440;
    int height = 900;
    int min_width = 900;
    int min_height = 640;
    bool resizable = true;
    bool decorated = true;
    bool visible = true;
    bool focused = true;
    bool developer_tools = false;  // the build's default: on in development builds only
};

struct policy_directive {
    std::string_view name;
    std::string_view value;
};

struct build_settings {
    // Development page address; used only by builds made with VELT_DEV_SERVER.
    std::optional<std::string_view> dev_url;
    std::string_view frontend_dist = "../dist";
    std::string_view sidecar = "runtime-sidecar/llama-server";
};

inline constexpr int k_icon_size = 32;

struct app_context {
    product_info product;
    semantic_version version;
    window_config window;
    std::array<policy_directive, 6> policy;
    const assets::asset_table* assets = nullptr;
    std::span<const std::uint8_t> icon_rgba;  // k_icon_size * k_icon_size * 4 bytes
    build_settings build;
};

// Builds the context from the embedded assets. Fails only when the compiled-in version text does
// not parse (a build defect).
result<app_context> build_context(const assets::asset_table& table);

// The nonces given to one served page, one per placeholder occurrence.
struct page_nonces {
    std::vector<std::string> script;
    std::vector<std::string> style;
};

// The Content-Security-Policy header value for one served page.
std::string policy_header(const app_context& context, const page_nonces& nonces = {});

// The compiled-in default window icon (32 x 32, 8-bit RGBA, 4,096 bytes).
std::span<const std::uint8_t> default_icon_rgba();

}  // namespace velt::shell
