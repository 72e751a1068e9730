#pragma once
// The document registry and the source-folder bindings of the knowledge store.
//
// Layout under the store root (`<app local data>/knowledge-cache`, passed first to every call):
//   registry-v1/.registry.lock                  lock file, created empty, never written or removed
//   registry-v1/<documentId>.json               one pretty `document_record` per document
//   registry-v1/.tmp-<uuid>.part                staging file of a record being written
//   registry-v1/.backup-<uuid>.bak              the previous record while it is replaced
//   registry-v1/source-folders-v1/<sha256(sourceId)>.json   one pretty `knowledge_folder_binding`
//   registry-v1/source-folders-v1/.tmp-<uuid>.part          staging file of a binding
//
// Replacing a record: staging written and flushed -> old record renamed to a backup -> staging
// renamed to the record (commit point) -> backup removed. A process stopped between the renames
// leaves the record missing and its backup present; the repair phase of the next registry read
// (`recover_interrupted_updates`) renames the backup back. When several backups of one document
// wait (updates stopped one after the other), the one written last comes back and the others are
// removed; a backup whose record is in place and coherent (a process stopped before removing it)
// is removed. Bindings are written once (staging, flush, rename, directory flush) and never changed.
//
// Locking: every public operation that reads or writes the registry or a binding opens
// ".registry.lock" anew and takes an exclusive flock on it, which excludes other processes and
// other threads alike, and releases it (closing the file) before it returns. Functions named
// `_unlocked` need the caller to hold the lock; the import guard can hand its holding on to the
// caller, and a registration can run under a holding it is given. A process remembers the records it has read
// (knowledge/registry_memory.hpp) and uses them only as far as the kernel's change queue for the
// directory and for each record file proves them current under the lock; otherwise every call
// reads every record, so the outcome of each call is that of reading the directory afresh.
// Errors: one Italian message text per failure, passed on unchanged by the callers.
// Fault points (support/fault.hpp): reg.lock_mkdir, reg.lock_open, reg.lock_flock, reg.mkdir,
// reg.write_staging, reg.fsync_staging, reg.rename_new, reg.rename_aside, reg.rename_replace,
// reg.remove_backup, reg.rename_back, reg.repair_rename, reg.repair_remove; bind.mkdir and, for the staged write,
// bind.create, bind.write, bind.flush, bind.close, bind.rename, bind.flush_directory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace velt::knowledge_registry {

using std::filesystem::path;

inline constexpr std::size_t k_max_record_bytes = 65'536;
inline constexpr std::size_t k_max_binding_bytes = 8'192;
inline constexpr std::size_t k_max_source_id_bytes = 256;

struct document_record {
    std::uint32_t schemaVersion = 1;
    std::string documentId;
    std::string sourceId;
    std::string originalPath;
    std::string cachedTextPath;
    std::string originalSha256;
    bool operator==(const document_record&) const = default;
};

struct knowledge_folder_binding {
    std::uint32_t schemaVersion = 1;
    std::string sourceId;
    std::string folderPath;
    bool operator==(const knowledge_folder_binding&) const = default;
};

// Keys in declaration order, from the one field list that also builds the strict reads;
// `json::to_pretty` gives the stored form, `json::to_compact` replies.
json::value to_json(const document_record& r);
json::value to_json(const knowledge_folder_binding& b);
// Strict reads; the failure text is the JSON reader's ("struct DocumentRecord" /
// "struct KnowledgeFolderBinding").
result<document_record> parse_record(std::string_view bytes);
result<knowledge_folder_binding> parse_binding(std::string_view bytes);

path registry_directory(const path& root);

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
// Takes the lock, unless the caller passes the one it holds (`held`, of this root).
result<document_record> register_docx(const path& root, std::string_view source_id, const path& original_path,
                                     const path& cached_text_path, std::string_view original_sha256,
                                     const registry_lock* held = nullptr);

// Caller holds the lock. Renames backups of interrupted updates back into place and removes the
// backups that are no longer needed (a failed removal is reported on standard error only).
status recover_interrupted_updates(const path& root);
// Caller holds the lock. Repairs, then every record sorted by documentId (byte order); an empty list
// when the registry directory cannot be examined.
result<std::vector<document_record>> read_records_unlocked(const path& root);
// Takes the lock: the records of one source, sorted.
result<std::vector<document_record>> read_docx_records_for_source(const path& root, std::string_view source_id);

// --- Bindings -----------------------------------------------------------------------------------
path source_binding_path(const path& root, std::string_view source_id);
// Caller holds the lock. nullopt when there is no bindings directory or no binding file.
result<std::optional<knowledge_folder_binding>> read_source_binding_unlocked(const path& root, std::string_view source_id);
// Checks the id, takes the lock, reads.
result<std::optional<knowledge_folder_binding>> read_knowledge_source_folder(const path& root, std::string_view source_id);
// Binds the source to the canonical form of `folder_path` (or returns the binding already in force
// for that folder). Holds the lock for its whole run.
result<knowledge_folder_binding> bind_knowledge_source_folder(const path& root, std::string_view source_id,
                                                            const path& folder_path);
// The source's records whose originalPath is strictly inside `folder_path` (as given).
result<std::vector<document_record>> read_docx_records_for_folder(const path& root, std::string_view source_id,
                                                                 const path& folder_path);
// The same, only when the source is bound to this very folder.
result<std::vector<document_record>> read_bound_docx_records_for_folder(const path& root, std::string_view source_id,
                                                                       const path& folder_path);
// The import guard: the DOCX lies inside the source's bound folder, as received (or through its
// canonical folder) and after every link is resolved; a DOCX that is itself a link is refused.
// Returns the binding it checked against, so the importer can check the opened file against it.
// With `keep`, the lock taken for the binding is handed to the caller instead of being released,
// and the checks of the DOCX run under it.
result<knowledge_folder_binding> verify_docx_source_binding(const path& root, std::string_view source_id,
                                                          const path& docx_path,
                                                          std::optional<registry_lock>* keep = nullptr);

}  // namespace velt::knowledge_registry
