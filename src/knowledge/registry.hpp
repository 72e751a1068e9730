#pragma once
// The document registry of the knowledge store and its lock, which the source-folder bindings
// (knowledge/registry_binding.hpp) share.
//
// Layout under the store root (`<app local data>/knowledge-cache`, passed first to every call):
//   registry-v1/.registry.lock                  lock file, created empty, never written or removed
//   registry-v1/<documentId>.json               one pretty `document_record` per document
//   registry-v1/.tmp-<uuid>.part                staging file of a record being written
//   registry-v1/.backup-<uuid>.bak              the previous record while it is replaced
//   registry-v1/source-folders-v1/              the bindings (knowledge/registry_binding.hpp)
//
// Replacing a record: staging written and flushed -> old record renamed to a backup -> staging
// renamed to the record (commit point) -> backup removed. A process stopped between the renames
// leaves the record missing and its backup present; the repair phase of the next registry read
// (`recover_interrupted_updates`) renames the backup back. When several backups of one document
// wait (updates stopped one after the other), the one written last comes back and the others are
// removed; a backup whose record is in place and coherent (a process stopped before removing it)
// is removed.
//
// Locking: every public operation that reads or writes the registry or a binding opens
// ".registry.lock" anew and takes an exclusive flock on it, which excludes other processes and
// other threads alike, and releases it (closing the file) before it returns. Functions named
// `_unlocked` need the caller to hold the lock. A process remembers the records it has read
// (knowledge/registry_memory.hpp) and uses them only as far as the kernel's change queue for the
// directory and for each record file proves them current under the lock; otherwise every call
// reads every record, so the outcome of each call is that of reading the directory afresh.
// Errors: one Italian message text per failure, passed on unchanged by the callers.
// Fault points (support/fault.hpp): reg.lock_mkdir, reg.lock_open, reg.lock_flock, reg.mkdir,
// reg.write_staging, reg.fsync_staging, reg.rename_new, reg.rename_aside, reg.rename_replace,
// reg.remove_backup, reg.rename_back, reg.repair_rename, reg.repair_remove.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "knowledge/registry_types.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace velt::knowledge_registry {

using std::filesystem::path;

inline constexpr std::size_t k_max_source_id_bytes = 256;

path registry_directory(const path& root);

// --- The registry's files -----------------------------------------------------------------------
// Shared by the records and the bindings (knowledge/registry_binding.hpp).
bool is_missing(const failure& f);  // ENOENT

struct small_file_texts {
    std::string_view unsafe;    // not a regular file, or over the limit by its metadata
    std::string_view read;      // prefix of a failed open or read
    std::string_view too_big;   // more than the limit came
};
// Reads a file whose metadata `st` was just taken without following a link: it must be a regular
// file of at most `limit` bytes. It is opened without following a link (it may have been swapped
// since) and read up to one byte past the limit; `before_read` gets the opened descriptor first.
result<std::string> read_small_file(const path& p, const struct ::stat& st, std::size_t limit,
                                    const small_file_texts& texts, const std::function<void(int)>& before_read = {});

// --- Source ids ---------------------------------------------------------------------------------
// At most 256 bytes (untrimmed) and not blank in the Unicode sense.
bool is_valid_source_id(std::string_view source_id);

// --- The lock -----------------------------------------------------------------------------------
// Held while this object lives; moving it moves the hold.
class registry_lock {
public:
    explicit registry_lock(files::unique_fd fd) : m_fd(std::move(fd)) {}
    int fd() const noexcept { return m_fd.get(); }

private:
    files::unique_fd m_fd;
};

// "Creazione directory registro: {}", "Apertura lock registro: {}", "Metadati lock registro: {}",
// "File di blocco registro non valido", "Blocco registro fallito: {}". Waits without a time-out.
result<registry_lock> lock_registry(const path& root);

// --- Records ------------------------------------------------------------------------------------
// Records (or replaces) the document (sourceId, originalPath); returns the record now stored.
// Takes the lock.
result<document_record> register_docx(const path& root, std::string_view source_id, const path& original_path,
                                     const path& cached_text_path, std::string_view original_sha256);

// Caller holds the lock. Renames backups of interrupted updates back into place and removes the
// backups that are no longer needed (a failed removal is reported on standard error only).
status recover_interrupted_updates(const path& root);
// Caller holds the lock. Repairs, then every record sorted by documentId (byte order); an empty list
// when the registry directory cannot be examined.
result<std::vector<document_record>> read_records_unlocked(const path& root);
// Takes the lock: the records of one source, sorted.
result<std::vector<document_record>> read_docx_records_for_source(const path& root, std::string_view source_id);

// The source's records whose originalPath is strictly inside `folder_path` (as given).
result<std::vector<document_record>> read_docx_records_for_folder(const path& root, std::string_view source_id,
                                                                 const path& folder_path);

}  // namespace velt::knowledge_registry
