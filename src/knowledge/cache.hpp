#pragma once
// The content-addressed text cache of the knowledge store.
//
// Layout under the store root (`<app local data>/knowledge-cache`, passed first to every call):
//   v1/<P>/<E>/content.txt     the extracted text, exactly as extraction produced it
//   v1/<P>/<E>/metadata.json   `cache_metadata`, pretty JSON
//   v1/<P>/.tmp-<uuid>/        staging directory of an entry being written
//   v1/<P>/.corrupt-<uuid>/    a replaced entry moved aside
// <P> = sha256_bytes(original path text), <E> = sha256_bytes(originalSha256 ":" contentSha256 ":v1").
// An entry appears only by renaming a complete staging directory, so a reader sees no entry, the
// old one or the new one; nothing is flushed to disk, because an entry verifies itself (its name,
// its metadata and its content digest) before any text is served. Nothing is ever evicted. A
// process remembers the digests of the texts it has verified or written and skips hashing a text
// again only while the kernel proves its file unchanged (knowledge/cache_memory.hpp); every
// outcome is that of verifying the bytes afresh.
//
// Calling sequence (the import): lookup -> on a miss extract, persist. Recovery: verified read.
// Thread-safety: no lock; concurrent writers of one entry are decided by the renames, and a writer
// that finds the very files it would write already in place, before or after writing its staging
// directory, keeps them.
// Errors: one Italian message per failure, texts as listed with each function.
// Fault points (support/fault.hpp): cache.mkdir_path, cache.mkdir_staging, cache.write_content,
// cache.write_metadata, cache.rename_new, cache.rename_aside, cache.rename_replace,
// cache.remove_aside, cache.rename_back.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"

namespace velt::knowledge_cache {

using std::filesystem::path;

inline constexpr std::size_t k_max_text_bytes = 33'554'432;
inline constexpr std::size_t k_max_metadata_bytes = 16'384;
inline constexpr std::uint64_t k_max_original_bytes = 67'108'864;

// The metadata of an entry, as written and as read back.
struct cache_metadata {
    std::uint32_t schemaVersion = 1;
    std::string originalPath;
    std::string originalFormat = "docx";
    std::uint64_t originalBytes = 0;
    std::string originalSha256;
    std::string contentSha256;
    bool operator==(const cache_metadata&) const = default;
};

json::value to_json(const cache_metadata& m);
// Strict read of metadata.json; the failure text is the JSON reader's ("struct SavedCacheMetadata").
result<cache_metadata> parse_metadata(std::string_view bytes);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_bytes(std::string_view bytes);

// v1/<P> under the root.
path path_directory(const path& root, std::string_view original_path_text);
// <E> for the two digests.
std::string entry_name(std::string_view original_sha256, std::string_view content_sha256);

struct cached_docx_txt {
    std::string text;
    path content_path;  // the listed entry's path joined with content.txt
};

// A valid entry for this path text and these original bytes, or nullopt (a miss). Failures:
// "Lettura indice cache: {}", "Voce cache non leggibile: {}", "Tipo voce cache: {}"; anything else
// wrong with an entry only makes the lookup pass over it.
result<std::optional<cached_docx_txt>> lookup_cached_docx_txt(const path& root, std::string_view original_path,
                                                            std::string_view original_bytes);
// The same for original bytes of this size and digest (sha256_bytes), already computed.
result<std::optional<cached_docx_txt>> lookup_cached_docx_txt(const path& root, std::string_view original_path,
                                                            std::uint64_t original_size,
                                                            std::string_view original_digest);

// Stores `text` for the original and returns the entry's content.txt path (reusing an entry that
// already holds exactly these bytes, replacing one that holds others).
result<path> persist_docx_txt_from_bytes(const path& root, const path& original_path, std::string_view original_bytes,
                                         std::string_view text);
// The same for original bytes of this size and digest (sha256_bytes), already computed.
result<path> persist_docx_txt(const path& root, const path& original_path, std::uint64_t original_size,
                              std::string_view original_digest, std::string_view text);

// Whether `p`, not following a link, is a regular file of at most `limit` bytes; a failure when it
// cannot be examined.
result<bool> regular_file(const path& p, std::uint64_t limit);

// The whole text of a registered document after checking the chain from the root to the text.
// Never writes.
result<std::string> read_verified_cached_docx_txt(const path& root, const path& original_path,
                                                  std::string_view original_sha256, const path& cached_text_path);

}  // namespace velt::knowledge_cache
