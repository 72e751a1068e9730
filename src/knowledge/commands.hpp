#pragma once
// The knowledge commands: the command layer between the page and the knowledge store.
//
// Each command checks its arguments, confines the paths it is given to what the user granted in
// the shell's file-system scope (run-time grants only: folder picks, dropped files, restored
// grants), resolves the store root `<app local data>/knowledge-cache` afresh, and runs the store
// work as one blocking job. Every failure is one message text; the checks run in a fixed order and
// the first failing one decides the message.
//
// Thread-safe: holds no state; called on a task worker thread. An import holds the registry lock
// only while it reads the source's binding and while it registers the document: never while it
// examines or reads the DOCX, looks up the cache or extracts the text.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "knowledge/recovery.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace velt::knowledge_commands {

using job = std::function<result<json::value>()>;

struct knowledge_host {
    // Whether the application-wide file-system scope (run-time grants) allows `path`.
    std::function<bool(const std::string& path)> scope_allows;
    // Whether `path`, as written, lies in a run-time grant as written (no link resolved).
    std::function<bool(const std::string& path)> scope_allows_as_spelt;
    // The application local data directory, or the shell's error text.
    std::function<result<std::filesystem::path>()> app_local_data_dir;
    // Runs a blocking job and returns its result; it may throw when the job could not run.
    // Empty: the job runs on the calling thread (a task worker, never the main thread).
    std::function<result<json::value>(const job&)> run_blocking;
};

inline constexpr std::uint64_t k_max_docx_bytes = 67'108'864;

result<json::value> import_docx_for_knowledge(const knowledge_host& host, const std::string& path,
                                              const std::string& source_id);
result<json::value> list_registered_docx_for_knowledge(const knowledge_host& host, const std::string& source_id,
                                                       const std::string& folder_path);
// Every record's cached text, or with `texts` the texts of missing originals only (the other
// records' text and cacheError are then null).
result<json::value> recover_registered_docx_for_knowledge(const knowledge_host& host, const std::string& source_id,
                                                          const std::string& folder_path);
result<json::value> recover_registered_docx_for_knowledge(const knowledge_host& host, const std::string& source_id,
                                                          const std::string& folder_path,
                                                          knowledge_recovery::cached_texts texts);
result<json::value> bind_knowledge_source_folder(const knowledge_host& host, const std::string& source_id,
                                                 const std::string& folder_path);

// The blocking part of the import: the binding guard, the checked read of the DOCX and the
// pipeline. `after_guard` is a test seam that runs between the guard and the open (a test swaps
// the file there); production passes nothing. Fault point (support/fault.hpp): import.read_docx,
// right before the DOCX's bytes are read (a test stalls the read there).
result<json::value> import_docx_job(const std::filesystem::path& root, const std::string& source_id,
                                    const std::string& path, const std::function<void()>& after_guard = {});

}  // namespace velt::knowledge_commands
