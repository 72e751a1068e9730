#pragma once
// The source-folder bindings of the knowledge store: one binding per source, which names the
// canonical folder the source reads, and the import guard that keeps a source's documents inside it.
//
// Layout under the store root, beside the records (knowledge/registry.hpp):
//   registry-v1/source-folders-v1/<sha256(sourceId)>.json   one pretty `knowledge_folder_binding`
//   registry-v1/source-folders-v1/.tmp-<uuid>.part          staging file of a binding
// A binding is written once (staging, flush, rename, directory flush) and never changed.
//
// Locking: the registry's lock (`lock_registry`), so a binding and the records it admits are read
// and written under one hold; functions named `_unlocked` need the caller to hold it. A process
// remembers the bindings it has read (knowledge/registry_memory.hpp) only as far as the kernel
// proves their files unchanged. Errors: one Italian message text per failure.
// Fault points (support/fault.hpp): bind.mkdir and, for the staged write, bind.create, bind.write,
// bind.flush, bind.close, bind.rename, bind.flush_directory.

#include <optional>
#include <string_view>
#include <vector>

#include "knowledge/registry.hpp"
#include "knowledge/registry_types.hpp"
#include "support/result.hpp"

namespace velt::knowledge_registry {

path source_binding_path(const path& root, std::string_view source_id);
// Caller holds the lock. nullopt when there is no bindings directory or no binding file.
result<std::optional<knowledge_folder_binding>> read_source_binding_unlocked(const path& root, std::string_view source_id);
// Checks the id, takes the lock, reads.
result<std::optional<knowledge_folder_binding>> read_knowledge_source_folder(const path& root, std::string_view source_id);
// Binds the source to the canonical form of `folder_path` (or returns the binding already in force
// for that folder). Holds the lock for its whole run.
result<knowledge_folder_binding> bind_knowledge_source_folder(const path& root, std::string_view source_id,
                                                            const path& folder_path);
// The records of `read_docx_records_for_folder`, only when the source is bound to this very folder.
result<std::vector<document_record>> read_bound_docx_records_for_folder(const path& root, std::string_view source_id,
                                                                       const path& folder_path);
// The import guard: the DOCX lies inside the source's bound folder, as received (or through its
// canonical folder) and after every link is resolved; a DOCX that is itself a link is refused.
// Returns the binding it checked against, so the importer can check the opened file against it.
// The lock is held for the binding's read alone and released before the DOCX is looked at.
result<knowledge_folder_binding> verify_docx_source_binding(const path& root, std::string_view source_id,
                                                          const path& docx_path);

}  // namespace velt::knowledge_registry
