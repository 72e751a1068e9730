#pragma once
// What the folder dialog and the window's file drops add to the file-system scope. The GTK side
// (the chooser, the drop signal) lives in the shell's platform code; it calls these.
//
// plugin:dialog|open {options:{title, directory, multiple, recursive, fileAccessMode}}:
//   1. `parse_open_options(args)` before the chooser opens (fails with "invalid args `options`
//      for command `open`: <reason>");
//   2. the chooser runs (on the main thread) with `title`, folder mode when `directory`;
//   3. `finish_open(scope, options, picked)` grants each picked path (a folder recursively when
//      `recursive`, else flat; a file by itself) and gives the reply: null when nothing was
//      picked (cancel), the path, or an array of paths when `multiple`.
//   `fileAccessMode` is accepted and has no effect here.
//
// Drops: `grant_dropped_paths(scope, paths)` grants a dropped folder with everything below it and
// a dropped file by itself; paths that no longer exist or are refused by the scope are skipped.
//
// Thread-safety: as `fs_scope::grant` (any thread; the change listener then saves the scope).

#include <optional>
#include <string>
#include <vector>

#include "shell/plugins/fs_scope.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace velt::shell::plugins {

struct open_options {
    std::optional<std::string> title;
    bool directory = false;
    bool multiple = false;
    bool recursive = false;
};

result<open_options> parse_open_options(const json::value& args);

result<json::value> finish_open(fs_scope& scope, const open_options& options, const std::vector<std::string>& picked);

void grant_dropped_paths(fs_scope& scope, const std::vector<std::string>& paths);

}  // namespace velt::shell::plugins
