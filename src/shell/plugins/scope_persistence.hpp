#pragma once
// Keeps the run-time grants of the file-system scope across restarts in `.persisted-scope` in the
// application data directory.
//
// File format (ours), compact JSON:
//   {"version":1,"entries":[{"path":"/home/u/docs","kind":"recursive"}, ...]}
// with "kind" one of "recursive", "flat", "file".
//
// Calling sequence at set-up, after the scope exists and before the window opens:
//   setup_scope_persistence(scope, app_data_dir);
// It restores the saved grants into the scope (a missing file is an empty scope; a damaged file
// is reported with one line on `diagnostics` and ignored) and installs the scope's change
// listener, which writes the file atomically (staged write, flushed, renamed) on every change.
// A failed save is reported with one line on `diagnostics`; the grant itself stays in force.
//
// Thread-safety: saves are serialised by a lock of their own, and each save writes the scope's
// state as it is when the save begins, so the last write always holds the latest grants.

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "shell/plugins/fs_scope.hpp"
#include "support/result.hpp"

namespace velt::shell::plugins {

inline constexpr std::string_view k_persisted_scope_file = ".persisted-scope";

std::string serialize_grants(const std::vector<scope_grant>& grants);

// Fails with "invalid .persisted-scope: <reason>" for anything but the format above (an entry
// whose path is not absolute or has a ".." component included).
result<std::vector<scope_grant>> parse_grants(std::string_view text);

// Reads the file: a missing file gives no grants.
result<std::vector<scope_grant>> load_grants(const std::filesystem::path& app_data_dir);

// Creates the directory when needed and writes the file atomically.
status save_grants(const std::filesystem::path& app_data_dir, const std::vector<scope_grant>& grants);

void setup_scope_persistence(fs_scope& scope, const std::filesystem::path& app_data_dir,
                             std::ostream& diagnostics);

}  // namespace velt::shell::plugins
