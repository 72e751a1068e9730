#pragma once
// Import of one DOCX from bytes already read: the text comes from a verified cache entry or is
// extracted and cached now; then the document is registered for its source.
//
// In order: the source id must not be blank and the path must be absolute and valid UTF-8; the
// cache is looked up by the bytes' digest (computed once, for the lookup, the entry and the
// record), and on a miss the text is extracted and persisted; the document is registered (source
// id exactly as given) and the reply carries the text and the record.
//
// Thread-safe; the registration takes the registry lock. Not one transaction: a cache entry persisted before a failed registration stays and is
// a hit next time.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"

namespace velt::knowledge_import {

struct imported_docx {
    std::string text;
    std::filesystem::path cached_text_path;
    bool cache_hit = false;
};

struct registered_knowledge_docx {
    std::string text;
    std::filesystem::path cachedTextPath;
    bool cacheHit = false;
    std::string documentId;
    std::string sourceId;
    std::string originalPath;
    std::string originalSha256;
};

// The reply form, keys in declaration order; fails with "path contains invalid UTF-8 characters"
// for a cache path that is not UTF-8. Pass an rvalue to move the text into the reply.
result<json::value> to_json(registered_knowledge_docx imported);

result<registered_knowledge_docx> import_and_register_docx_from_bytes(const std::filesystem::path& root,
                                                                    std::string_view source_id,
                                                                    const std::filesystem::path& original_path,
                                                                    std::string_view bytes);

}  // namespace velt::knowledge_import
