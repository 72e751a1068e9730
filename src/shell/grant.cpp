/*
 * Holds the page's permission grant as constant tables and answers lookups against them. `find`
 * scans the 114 entries for an exact command name. `check` turns a missing entry, or one bound to
 * a different window, into the ACL error text. The scope tables are exposed only as read-only
 * spans.
 */
#include "shell/grant.hpp"

#include <array>
#include <string>

namespace velt::shell::grant {

namespace {

// The union of the shell core's default sets, the dialog plugin's default set, the file-system
// plugin's default set with read_dir and read_text_file, the HTTP plugin's default set with its URL
// scope and the operating-system plugin's default set. Three file-system commands are reached by
// two of these sets; their second, identical entry changes nothing and is not repeated here.
constexpr std::array<entry, 114> k_entries{{
    // app (8)
    {"plugin:app|bundle_type", "main", true, false},
    {"plugin:app|identifier", "main", true, false},
    {"plugin:app|name", "main", true, false},
    {"plugin:app|register_listener", "main", true, false},
    {"plugin:app|remove_listener", "main", true, false},
    {"plugin:app|supports_multiple_windows", "main", true, false},
    {"plugin:app|version", "main", true, false},
    {"plugin:app|shell_version", "main", true, false},
    // event (4)
    {"plugin:event|emit", "main", true, false},
    {"plugin:event|emit_to", "main", true, false},
    {"plugin:event|listen", "main", true, false},
    {"plugin:event|unlisten", "main", true, false},
    // image (5)
    {"plugin:image|from_bytes", "main", true, false},
    {"plugin:image|from_path", "main", true, false},
    {"plugin:image|new", "main", true, false},
    {"plugin:image|rgba", "main", true, false},
    {"plugin:image|size", "main", true, false},
    // menu (22)
    {"plugin:menu|append", "main", true, false},
    {"plugin:menu|create_default", "main", true, false},
    {"plugin:menu|get", "main", true, false},
    {"plugin:menu|insert", "main", true, false},
    {"plugin:menu|is_checked", "main", true, false},
    {"plugin:menu|is_enabled", "main", true, false},
    {"plugin:menu|items", "main", true, false},
    {"plugin:menu|new", "main", true, false},
    {"plugin:menu|popup", "main", true, false},
    {"plugin:menu|prepend", "main", true, false},
    {"plugin:menu|remove", "main", true, false},
    {"plugin:menu|remove_at", "main", true, false},
    {"plugin:menu|set_accelerator", "main", true, false},
    {"plugin:menu|set_as_app_menu", "main", true, false},
    {"plugin:menu|set_as_help_menu_for_nsapp", "main", true, false},
    {"plugin:menu|set_as_window_menu", "main", true, false},
    {"plugin:menu|set_as_windows_menu_for_nsapp", "main", true, false},
    {"plugin:menu|set_checked", "main", true, false},
    {"plugin:menu|set_enabled", "main", true, false},
    {"plugin:menu|set_icon", "main", true, false},
    {"plugin:menu|set_text", "main", true, false},
    {"plugin:menu|text", "main", true, false},
    // path (8)
    {"plugin:path|basename", "main", true, false},
    {"plugin:path|dirname", "main", true, false},
    {"plugin:path|extname", "main", true, false},
    {"plugin:path|is_absolute", "main", true, false},
    {"plugin:path|join", "main", true, false},
    {"plugin:path|normalize", "main", true, false},
    {"plugin:path|resolve", "main", true, false},
    {"plugin:path|resolve_directory", "main", true, false},
    // resources (1)
    {"plugin:resources|close", "main", true, false},
    // tray (12)
    {"plugin:tray|get_by_id", "main", true, false},
    {"plugin:tray|new", "main", true, false},
    {"plugin:tray|remove_by_id", "main", true, false},
    {"plugin:tray|set_icon", "main", true, false},
    {"plugin:tray|set_icon_as_template", "main", true, false},
    {"plugin:tray|set_icon_with_as_template", "main", true, false},
    {"plugin:tray|set_menu", "main", true, false},
    {"plugin:tray|set_show_menu_on_left_click", "main", true, false},
    {"plugin:tray|set_temp_dir_path", "main", true, false},
    {"plugin:tray|set_title", "main", true, false},
    {"plugin:tray|set_tooltip", "main", true, false},
    {"plugin:tray|set_visible", "main", true, false},
    // webview (4)
    {"plugin:webview|get_all_webviews", "main", true, false},
    {"plugin:webview|internal_toggle_devtools", "main", true, false},
    {"plugin:webview|webview_position", "main", true, false},
    {"plugin:webview|webview_size", "main", true, false},
    // window (28)
    {"plugin:window|activity_name", "main", true, false},
    {"plugin:window|available_monitors", "main", true, false},
    {"plugin:window|current_monitor", "main", true, false},
    {"plugin:window|cursor_position", "main", true, false},
    {"plugin:window|get_all_windows", "main", true, false},
    {"plugin:window|inner_position", "main", true, false},
    {"plugin:window|inner_size", "main", true, false},
    {"plugin:window|internal_toggle_maximize", "main", true, false},
    {"plugin:window|is_always_on_top", "main", true, false},
    {"plugin:window|is_closable", "main", true, false},
    {"plugin:window|is_decorated", "main", true, false},
    {"plugin:window|is_enabled", "main", true, false},
    {"plugin:window|is_focused", "main", true, false},
    {"plugin:window|is_fullscreen", "main", true, false},
    {"plugin:window|is_maximizable", "main", true, false},
    {"plugin:window|is_maximized", "main", true, false},
    {"plugin:window|is_minimizable", "main", true, false},
    {"plugin:window|is_minimized", "main", true, false},
    {"plugin:window|is_resizable", "main", true, false},
    {"plugin:window|is_visible", "main", true, false},
    {"plugin:window|monitor_from_point", "main", true, false},
    {"plugin:window|outer_position", "main", true, false},
    {"plugin:window|outer_size", "main", true, false},
    {"plugin:window|primary_monitor", "main", true, false},
    {"plugin:window|scale_factor", "main", true, false},
    {"plugin:window|scene_identifier", "main", true, false},
    {"plugin:window|theme", "main", true, false},
    {"plugin:window|title", "main", true, false},
    // dialog (3)
    {"plugin:dialog|message", "main", true, false},
    {"plugin:dialog|open", "main", true, false},
    {"plugin:dialog|save", "main", true, false},
    // fs (7)
    {"plugin:fs|exists", "main", true, false},
    {"plugin:fs|mkdir", "main", true, false},
    {"plugin:fs|read_dir", "main", true, false},
    {"plugin:fs|read_file", "main", true, false},
    {"plugin:fs|read_text_file", "main", true, false},
    {"plugin:fs|read_text_file_lines", "main", true, false},
    {"plugin:fs|read_text_file_lines_next", "main", true, false},
    // http (5)
    {"plugin:http|fetch", "main", true, true},
    {"plugin:http|fetch_cancel", "main", true, true},
    {"plugin:http|fetch_cancel_body", "main", true, true},
    {"plugin:http|fetch_read_body", "main", true, true},
    {"plugin:http|fetch_send", "main", true, true},
    // os (7)
    {"plugin:os|arch", "main", true, false},
    {"plugin:os|exe_extension", "main", true, false},
    {"plugin:os|family", "main", true, false},
    {"plugin:os|locale", "main", true, false},
    {"plugin:os|os_type", "main", true, false},
    {"plugin:os|platform", "main", true, false},
    {"plugin:os|version", "main", true, false},
}};

// The two loopback hosts permitted to the HTTP commands, handed out unchanged by `http_url_scope`.
constexpr std::array<std::string_view, 2> k_http_scope{"http://127.0.0.1:*", "http://localhost:*"};

constexpr std::array<std::string_view, 15> k_fs_scope{
    "$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA", "$APPLOCALDATA/**",
    "$APPCACHE", "$APPCACHE/**", "$APPLOG", "$APPLOG/**",
    "$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"};

}  // namespace

// The span covers all 114 entries in table order.
std::span<const entry> entries() { return k_entries; }

std::span<const std::string_view> http_url_scope() { return k_http_scope; }

std::span<const std::string_view> fs_static_scope() { return k_fs_scope; }

// Linear scan, returning the first entry whose name matches exactly, including case and the
// "plugin:" prefix; an unknown name yields nullptr.
const entry* find(std::string_view command) {
    // With 114 entries a linear scan is cheap enough for one lookup per call.
    for (const auto& e : k_entries)
        if (e.command == command) return &e;
    return nullptr;
}

// Only the name and window are compared, while `local_only` and `http_url_scope` are not consulted
// here. Since every entry is bound to "main", any other window fails for every command. Example:
// check("plugin:fs|read_dir") succeeds, while check("plugin:fs|write_file") fails with "Command
// plugin:fs|write_file not allowed by ACL".
status check(std::string_view command, std::string_view window) {
    const entry* e = find(command);
    // An unknown command and a known one asked for another window both get the same text, so the
    // caller cannot tell the two cases apart.
    if (e == nullptr || e->window != window) return fail("Command " + std::string(command) + " not allowed by ACL");
    // An empty status means the command is allowed.
    return {};
}

}  // namespace velt::shell::grant
