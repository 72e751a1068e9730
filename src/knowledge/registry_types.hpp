#pragma once
// The records of the knowledge registry and the source-folder bindings, with the one field list
// of each that writes and strictly reads their stored form. The registry (knowledge/registry.hpp)
// and what a process remembers of it (knowledge/registry_memory.hpp) both build on these, and they
// on neither.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"

namespace velt::knowledge_registry {

inline constexpr std::size_t k_max_record_bytes = 65'536;
inline constexpr std::size_t k_max_binding_bytes = 8'192;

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

}  // namespace velt::knowledge_registry
