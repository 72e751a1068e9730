/*
 * Each stored type gets one JSON layout, a name plus field list, that both writes a value and
 * strictly reads one back, so the written form and the accepted form cannot drift apart.
 */
#include "knowledge/registry_types.hpp"

#include "support/json_record.hpp"

namespace velt::knowledge_registry {

namespace {

// The fields listed here are a record's keys as written, in this order, and "DocumentRecord" names
// the type in the reader's failure text.
constexpr auto k_record_layout = json::layout(
    "DocumentRecord", json::field{"schemaVersion", &document_record::schemaVersion},
    json::field{"documentId", &document_record::documentId}, json::field{"sourceId", &document_record::sourceId},
    json::field{"originalPath", &document_record::originalPath},
    json::field{"cachedTextPath", &document_record::cachedTextPath},
    json::field{"originalSha256", &document_record::originalSha256});

constexpr auto k_binding_layout = json::layout(
    "KnowledgeFolderBinding", json::field{"schemaVersion", &knowledge_folder_binding::schemaVersion},
    json::field{"sourceId", &knowledge_folder_binding::sourceId},
    json::field{"folderPath", &knowledge_folder_binding::folderPath});

}  // namespace

json::value to_json(const document_record& r) { return json::write_record(k_record_layout, r); }

json::value to_json(const knowledge_folder_binding& b) { return json::write_record(k_binding_layout, b); }

// A failure comes back as the result's error, with the JSON reader's text.
result<document_record> parse_record(std::string_view bytes) { return json::read_record(k_record_layout, bytes); }

result<knowledge_folder_binding> parse_binding(std::string_view bytes) {
    return json::read_record(k_binding_layout, bytes);
}

}  // namespace velt::knowledge_registry
