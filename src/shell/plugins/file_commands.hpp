#pragma once
// The page's file commands, each checked against the page's view of the file-system scope
// (`fs_scope::allows_for_page`) before anything is opened, and again against the path of the
// opened descriptor, so a link swapped in between the check and the open is refused too.
//
//   plugin:fs|read_dir        {path} -> [{name, isFile, isDirectory, isSymlink}, ...]
//       in readdir order, "." and ".." left out; a symbolic link has isSymlink true and
//       isFile/isDirectory false (it is not followed)
//   plugin:fs|read_text_file  {path} -> the file's bytes as Base64 text (the page decodes UTF-8)
//
// Failures (texts): "forbidden path: {path}" outside the scope; "invalid args `path` for command
// `<cmd>`: <reason>" for a missing or non-text path; "failed to read directory {path}: {}" and
// "failed to read file {path}: {}" with the system's text.
//
// Thread-safety: both may run on any thread, side by side; they block on file I/O, so the shell
// runs them off the main thread. Every descriptor is close-on-exec.

#include "shell/plugins/fs_scope.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace velt::shell::plugins {

result<json::value> read_dir(const fs_scope& scope, const json::value& args);
result<json::value> read_text_file(const fs_scope& scope, const json::value& args);

}  // namespace velt::shell::plugins
