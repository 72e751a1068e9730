#pragma once
// Recovery of a source's registered documents inside its folder: each record with its verified
// cached text (or the cache's failure) and the state of its original file. The text comes from
// the cache alone, so a document whose DOCX has gone is still served. The caller may ask for the
// texts of missing originals only: the cache of any other record is then not read at all, and the
// record carries neither a text nor a failure. Writes nothing.
//
// Thread-safe; takes the registry lock only inside each registry operation it calls, never
// across them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/registry.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace velt::knowledge_recovery {

// Which records have their cached text read and verified.
enum class cached_texts { every_record, missing_originals };

struct recovered_knowledge_docx {
    knowledge_registry::document_record record;
    // At most one is set; exactly one for a record whose cache was read.
    std::optional<std::string> text;
    std::optional<std::string> cacheError;
    std::string_view originalStatus;  // "present", "missing" or "unavailable"
};

// The record's keys at the top level, as its field list writes them, then text, cacheError,
// originalStatus (an unset text or cacheError is null).
json::value to_json(const recovered_knowledge_docx& recovered);

// "present" for a regular file, "missing" when nothing exists at the path, "unavailable" for
// anything else (a link, a directory, any other failure). The link is not followed.
std::string_view original_status(const std::filesystem::path& original_path);

result<std::vector<recovered_knowledge_docx>> recover_registered_docx_for_folder(
    const std::filesystem::path& root, std::string_view source_id, const std::filesystem::path& folder_path,
    cached_texts texts = cached_texts::every_record);

}  // namespace velt::knowledge_recovery
