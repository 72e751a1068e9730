/*
 * Lists a source's registered documents inside a folder, pairing each record with the state of its
 * original file and, when asked, its verified cached text or the cache's failure message. The
 * binding is checked first: a source with no binding and no records yields an empty list, and any
 * other case goes on to the bound-folder read, which applies the binding and folder checks. Each
 * registry call takes and releases the lock by itself, so the record list and the per-record file
 * checks are not one atomic snapshot.
 */
#include "knowledge/recovery.hpp"

#include <cerrno>

#include "knowledge/cache.hpp"
#include "knowledge/registry_binding.hpp"
#include "support/fsops.hpp"

namespace velt::knowledge_recovery {

json::value to_json(const recovered_knowledge_docx& recovered) {
    json::value out = knowledge_registry::to_json(recovered.record);
    // Reserves space for the three keys added after the record's own keys.
    json::make_room(out, 3);
    out["text"] = recovered.text ? json::value(*recovered.text) : json::value(nullptr);
    out["cacheError"] = recovered.cacheError ? json::value(*recovered.cacheError) : json::value(nullptr);
    out["originalStatus"] = std::string(recovered.originalStatus);
    return out;
}

std::string_view original_status(const std::filesystem::path& original_path) {
    auto st = fsops::lstat_nofollow(original_path);
    // Only ENOENT counts as "missing"; a permission or I/O failure gives "unavailable", and such a
    // record gets no cache read unless every record was asked for.
    if (!st) return st.error().errno_value == ENOENT ? "missing" : "unavailable";
    return fsops::kind_of(*st) == fsops::entry_kind::regular ? "present" : "unavailable";
}

result<std::vector<recovered_knowledge_docx>> recover_registered_docx_for_folder(
    const std::filesystem::path& root, std::string_view source_id, const std::filesystem::path& folder_path,
    cached_texts texts) {
    auto binding = knowledge_registry::read_knowledge_source_folder(root, source_id);
    if (!binding) return binding.error();
    if (!*binding) {
        // Without a binding an empty source answers at once; one with records fails below.
        auto records = knowledge_registry::read_docx_records_for_source(root, source_id);
        if (!records) return records.error();
        if (records->empty()) return std::vector<recovered_knowledge_docx>{};
    }

    // This reads the binding again and fails when the source is unbound, which is how an unbound
    // source with records gets its error.
    auto records = knowledge_registry::read_bound_docx_records_for_folder(root, source_id, folder_path);
    if (!records) return records.error();

    std::vector<recovered_knowledge_docx> recovered;
    recovered.reserve(records->size());
    for (auto& record : *records) {
        recovered_knowledge_docx item;
        item.originalStatus = original_status(record.originalPath);
        // The comparison is on the characters of the string_view, so any "missing" literal
        // matches.
        if (texts == cached_texts::every_record || item.originalStatus == "missing") {
            auto text = knowledge_cache::read_verified_cached_docx_txt(root, record.originalPath,
                                                                       record.originalSha256, record.cachedTextPath);
            if (text)
                item.text = std::move(*text);
            else
                item.cacheError = text.message();
        }
        // The record is moved only after the cache read, which still needs its originalPath,
        // originalSha256 and cachedTextPath.
        item.record = std::move(record);
        recovered.push_back(std::move(item));
    }
    return recovered;
}

}  // namespace velt::knowledge_recovery
