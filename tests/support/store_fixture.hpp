#pragma once
// Fixtures for the knowledge store tests: the store root in a temporary directory, whole-file
// helpers, a snapshot of a tree (to assert that nothing on disk changed), and a forked child for
// crash tests.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/registry.hpp"
#include "support/temp_dir.hpp"

namespace velt::test {

namespace fs = std::filesystem;

// The knowledge store root inside a test's temporary directory (not created).
inline fs::path store_root(const temp_dir& dir) { return dir.path() / "knowledge-cache"; }

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, std::string_view bytes);  // creates parents

// Writes `bytes` over the file in place and puts its modification time back, as a change within
// one clock tick leaves it.
void overwrite_keeping_time(const fs::path& file, std::string_view bytes);

// Every entry below `dir`, not following links: relative path -> "d", "l:<target>" or "f:<bytes>".
std::map<std::string, std::string> snapshot(const fs::path& dir);
// The names directly in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir);

// Runs `body` in a forked child and returns its exit status (128 + signal when it was killed).
int run_in_child(const std::function<int()>& body);

// A record file written by hand in the registry directory (name defaults to <documentId>.json).
knowledge_registry::document_record make_record(std::string_view source_id, std::string_view original_path,
                                               std::string_view digest = std::string_view{});
fs::path plant_record(const fs::path& root, const knowledge_registry::document_record& r, std::string name = {});

}  // namespace velt::test
