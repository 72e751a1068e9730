/*
 * Imports one DOCX from bytes already read: hashes them once, serves the text from a cache entry
 * found by that digest or extracts and persists it, and then registers the document.
 * cached_or_extracted yields the text, the content.txt path and whether it was a hit;
 * import_and_register_docx_from_bytes joins that with the registry record, and to_json turns the
 * result into the reply. A registration failure after a persist does not remove the entry.
 */
#include "knowledge/import.hpp"

#include "docx/extract.hpp"
#include "knowledge/cache.hpp"
#include "knowledge/registry.hpp"
#include "support/text.hpp"

namespace velt::knowledge_import {

namespace {

// `digest` is the bytes' digest, computed once for the lookup, the entry and the record.
result<imported_docx> cached_or_extracted(const std::filesystem::path& root, const std::filesystem::path& original_path,
                                         std::string_view bytes, std::string_view digest) {
    // A lookup failure aborts the import, while nullopt is a miss that leads to extraction.
    auto hit = knowledge_cache::lookup_cached_docx_txt(root, original_path.native(), bytes.size(), digest);
    if (!hit) return hit.error();
    // On a hit, nothing is extracted or written, and cacheHit is true.
    if (*hit) return imported_docx{std::move((*hit)->text), std::move((*hit)->content_path), true};

    auto text = docx_extract::extract_docx_text(bytes);
    if (!text) return text.error();
    // The path returned here, which may be an existing entry holding exactly this text, is the one
    // that gets registered.
    auto stored = knowledge_cache::persist_docx_txt(root, original_path, bytes.size(), digest, *text);
    if (!stored) return stored.error();
    return imported_docx{std::move(*text), std::move(*stored), false};
}

}  // namespace

result<json::value> to_json(registered_knowledge_docx imported) {
    // Checked before any key is set, so a non-UTF-8 cache path fails the reply instead of entering
    // it.
    if (!text::is_valid_utf8(imported.cachedTextPath.native())) return fail("path contains invalid UTF-8 characters");
    json::value out = json::value::object();
    json::make_room(out, 7);
    out["text"] = std::move(imported.text);
    out["cachedTextPath"] = imported.cachedTextPath.native();
    out["cacheHit"] = imported.cacheHit;
    out["documentId"] = std::move(imported.documentId);
    out["sourceId"] = std::move(imported.sourceId);
    out["originalPath"] = std::move(imported.originalPath);
    out["originalSha256"] = std::move(imported.originalSha256);
    return out;
}

result<registered_knowledge_docx> import_and_register_docx_from_bytes(const std::filesystem::path& root,
                                                                    std::string_view source_id,
                                                                    const std::filesystem::path& original_path,
                                                                    std::string_view bytes) {
    // Checked in this order, so the first failing check decides the message.
    if (text::is_blank(source_id)) return fail("ID fonte Knowledge mancante");
    if (!original_path.is_absolute()) return fail("Percorso originale non assoluto");
    if (!text::is_valid_utf8(original_path.native())) return fail("Percorso originale non UTF-8");

    // The single digest serves the lookup, the entry's name and the record's originalSha256.
    const std::string digest = knowledge_cache::sha256_bytes(bytes);
    auto imported = cached_or_extracted(root, original_path, bytes, digest);
    if (!imported) return imported.error();

    auto record = knowledge_registry::register_docx(root, source_id, original_path, imported->cached_text_path, digest);
    if (!record) return record.error();

    return registered_knowledge_docx{std::move(imported->text), std::move(imported->cached_text_path), imported->cache_hit,
                                   std::move(record->documentId),  std::move(record->sourceId),
                                   std::move(record->originalPath), std::move(record->originalSha256)};
}

}  // namespace velt::knowledge_import
