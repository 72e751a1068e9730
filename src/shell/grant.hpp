#pragma once
// The page's permission grant, resolved when the application is built: 114 plugin commands, each
// for the window "main" and local content only, the HTTP ones with the loopback URL scope, and the
// static file-system scope. Read-only data; safe from any thread.
//
// Command names are written as the page calls them: "plugin:<plugin>|<command>".
// `check` fails with "Command {} not allowed by ACL" for a name that is not granted.

#include <span>
#include <string_view>

#include "support/result.hpp"

namespace velt::shell::grant {

struct entry {
    std::string_view command;  // "plugin:fs|read_dir"
    std::string_view window;   // "main"
    bool local_only;           // local content only, no remote origin
    bool http_url_scope;       // carries the HTTP URL scope below
};

std::span<const entry> entries();

// "http://127.0.0.1:*", "http://localhost:*" (allow), nothing denied.
std::span<const std::string_view> http_url_scope();

// The entries of the file-system scope ("$APPCONFIG", "$APPCONFIG/**", ...).
std::span<const std::string_view> fs_static_scope();

const entry* find(std::string_view command);

// OK when `command` is granted to the window `window`; else "Command {} not allowed by ACL".
status check(std::string_view command, std::string_view window = "main");

}  // namespace velt::shell::grant
