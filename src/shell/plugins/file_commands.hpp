#pragma once
// The page's file commands, each checked against the page's view of the file-system scope
// (`fs_scope::allows_for_page`) before anything is opened, and again against the path of the
// opened descriptor, so a link swapped in between the check and the open is refused too.
//
//   plugin:fs|read_dir        {path} -> [{name, isFile, isDirectory, isSymlink}, ...]
//       in readdir order, "." and ".." left out; a symbolic link has isSymlink true and
//       isFile/isDirectory false (it is not followed)
//   plugin:fs|read_text_file  {path} -> the file's bytes as Base64 text (the page decodes UTF-8)
//       only a regular file named by the path itself: a final symbolic link is not followed and
//       a FIFO, socket, device or directory is refused without waiting for a writer; a file over
//       `k_max_text_file_bytes` is refused by its size before anything is read
//   plugin:fs|read_text_file  {paths: [path, ...], held?: [digest | null, ...]}
//       -> [{ok: true, text, sha256} | {ok: true, sha256, unchanged: true} | {ok: false, error}, ...]
//       the same read of each file in turn, one element per file read, in the order given, each
//       with the failure text the single read gives, or the file's text decoded here as the page
//       decodes the single read's bytes (UTF-8, a leading byte order mark dropped, each maximal
//       invalid subpart one U+FFFD), so the page has no Base64 to undo; it stops reading once the
//       texts answered take `k_max_text_bytes_per_read` bytes as the reply writes them (escaped
//       as ASCII JSON), so the reply may be shorter than the list (the first file is always read) and
//       is never larger than the budget by more than one file's escaped text. One call for many files: the bridge's cost is per
//       message, not per byte. 1 to `k_max_text_files_per_read` paths, else "invalid args
//       `paths` for command `read_text_file`: <reason>". `sha256` is the digest of the file's
//       bytes as read; where `held` names that digest for the path (the page holds the text of
//       those bytes), the text is left out and `unchanged` is true. `held`, when given, has one
//       digest or null per path, else "invalid args `held` for command `read_text_file`: expected
//       a digest or null for each path".
//
// Failures (texts): "forbidden path: {path}" outside the scope; "invalid args `path` for command
// `<cmd>`: <reason>" for a missing or non-text path; "failed to read directory {path}: {}" and
// "failed to read file {path}: {}" with the system's text; "Il percorso non indica un file
// regolare: {path}" and "File troppo grande (oltre 32 MiB): {path}" for read_text_file.
//
// Thread-safety: both may run on any thread, side by side; they block on file I/O, so the shell
// runs them off the main thread. Every descriptor is close-on-exec.

#include <cstddef>

#include "shell/plugins/fs_scope.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace velt::shell::plugins {

// The most a text read hands the page: as much as the largest DOCX text an import can give it
// (the DOCX XML part is limited to 32 MiB), so a text file and a DOCX of one size fare alike.
inline constexpr std::size_t k_max_text_file_bytes = 33'554'432;
// The most paths one call names, and the bytes of answered text after which it reads no further file.
inline constexpr std::size_t k_max_text_files_per_read = 256;
inline constexpr std::size_t k_max_text_bytes_per_read = 2'097'152;

result<json::value> read_dir(const fs_scope& scope, const json::value& args);
result<json::value> read_text_file(const fs_scope& scope, const json::value& args);

}  // namespace velt::shell::plugins
