#include "knowledge/cache.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "knowledge/cache_memory.hpp"
#include "support/files.hpp"
#include "support/fsops.hpp"
#include "support/hex.hpp"
#include "support/json_record.hpp"
#include "support/paths.hpp"
#include "support/sha256.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"

namespace velt::knowledge_cache {

namespace {

constexpr std::string_view k_content_file = "content.txt";
constexpr std::string_view k_metadata_file = "metadata.json";

constexpr auto k_metadata_layout = json::layout(
    "SavedCacheMetadata", json::field{"schemaVersion", &cache_metadata::schemaVersion},
    json::field{"originalPath", &cache_metadata::originalPath},
    json::field{"originalFormat", &cache_metadata::originalFormat},
    json::field{"originalBytes", &cache_metadata::originalBytes},
    json::field{"originalSha256", &cache_metadata::originalSha256},
    json::field{"contentSha256", &cache_metadata::contentSha256});

// Reads a file that must be a regular file of at most `limit` bytes, not following links; nullopt
// for anything else (the lookup passes over such an entry without a message).
std::optional<std::string> read_small_regular(const path& p, std::size_t limit) {
    auto ok = regular_file(p, limit);
    if (!ok || !*ok) return std::nullopt;
    auto fd = fsops::open_read_nofollow(p);
    if (!fd) return std::nullopt;
    auto bytes = files::read_up_to(fd->get(), limit + 1);
    if (!bytes || bytes->size() > limit) return std::nullopt;
    return std::move(*bytes);
}

// Reads on from where `fd` stands, appending to `out`, until the end of the file or until `out`
// holds `limit` bytes; `expected` (the file's size when it was opened) lets one call read it all,
// and a small read then finds the end.
status read_on(int fd, std::string& out, std::size_t expected, std::size_t limit) {
    std::size_t got = out.size();
    out.resize(std::max(got, std::min(expected, limit)));
    for (;;) {
        ssize_t n = 0;
        if (got < out.size()) {
            n = ::read(fd, out.data() + got, out.size() - got);
        } else {
            if (got >= limit) break;
            char more[4096];
            n = ::read(fd, more, std::min(sizeof more, limit - got));
            if (n > 0) out.append(more, static_cast<std::size_t>(n));
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            out.resize(got);
            return os_error(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return {};
}

// The text of an entry's content file when it is a regular file (not a link) of at most the
// text limit, valid UTF-8, not blank and of the digest `expected`. Bytes this process verified
// before and the kernel reports unchanged since are not hashed again (knowledge/cache_memory.hpp).
std::optional<std::string> verified_content(const path& file, std::string_view expected) {
    auto ok = regular_file(file, k_max_text_bytes);
    if (!ok || !*ok) return std::nullopt;
    auto fd = fsops::open_read_nofollow(file);
    if (!fd) return std::nullopt;
    struct ::stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<std::size_t>(st.st_size);
    text_read memory(fd->get(), st);
    std::string content;
    if (memory.recalled()) {
        // Proven unchanged, the file holds exactly the size it had when it was opened.
        if (!read_on(fd->get(), content, size, size)) return std::nullopt;
        auto proven = memory.proven_digest();
        if (proven && content.size() == size) {
            if (*proven != expected) return std::nullopt;
            return content;
        }
    }
    if (!read_on(fd->get(), content, size, k_max_text_bytes + 1) || content.size() > k_max_text_bytes) return std::nullopt;
    std::string digest = sha256_bytes(content);
    if (digest != expected) return std::nullopt;
    if (!text::is_valid_utf8(content) || text::trim_white_space(content).empty()) return std::nullopt;
    memory.verified(digest);
    return content;
}

// The text of the entry `dir` (named `name`) when it passes every check of the lookup.
std::optional<std::string> usable_entry_text(const path& dir, std::string_view name, std::string_view path_text,
                                             std::uint64_t original_size, std::string_view original_digest) {
    auto meta_bytes = read_small_regular(dir / k_metadata_file, k_max_metadata_bytes);
    if (!meta_bytes) return std::nullopt;
    auto meta = parse_metadata(*meta_bytes);
    if (!meta) return std::nullopt;
    if (meta->schemaVersion != 1 || meta->originalFormat != "docx" || meta->originalPath != path_text ||
        meta->originalBytes != original_size || meta->originalSha256 != original_digest)
        return std::nullopt;
    if (name != entry_name(original_digest, meta->contentSha256)) return std::nullopt;
    return verified_content(dir / k_content_file, meta->contentSha256);
}

// After a persist: the entry's content file, read back after its inode is watched, is
// remembered as verified when it holds exactly `text` (valid UTF-8, of digest `digest`), so the
// next lookup need not hash it.
void remember_written(const path& file, std::string_view text, std::string_view digest) {
    auto fd = fsops::open_read_nofollow(file);
    if (!fd) return;
    struct ::stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != text.size())
        return;
    text_read memory(fd->get(), st);
    std::string content;
    if (read_on(fd->get(), content, text.size(), text.size() + 1) && content == text && text::is_valid_utf8(text))
        memory.verified(digest);
}

// Reads a file following links, at most `limit` bytes; nullopt when it cannot be read.
std::optional<std::string> read_following(const path& p, std::size_t limit) {
    auto fd = files::open(p, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::nullopt;
    auto bytes = files::read_up_to(fd->get(), limit);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// True when the entry already holds exactly these two files.
bool entry_holds(const path& entry, std::string_view text, std::string_view metadata) {
    auto content = read_following(entry / k_content_file, text.size() + 1);
    if (!content || *content != text) return false;
    auto meta = read_following(entry / k_metadata_file, metadata.size() + 1);
    return meta && *meta == metadata;
}

constexpr std::string_view k_thirty_spaces = "                              ";

// Moves the existing entry aside, puts the staging directory in its place and removes
// the old one.
status replace_entry(const path& staging, const path& entry, const path& dir) {
    path aside = dir / (".corrupt-" + uuid::new_v4());
    if (auto s = fsops::rename_path(entry, aside, "cache.rename_aside"); !s) return wrap("Backup cache corrotta", s.error());
    auto replaced = fsops::rename_path(staging, entry, "cache.rename_replace");
    if (replaced) {
        if (auto removed = fsops::remove_tree(aside, "cache.remove_aside"); !removed) {
            std::string line = "Cache corrotta residua in " + aside.string() + ": " + removed.message() + "\n";
            std::fputs(line.c_str(), stderr);
        }
        return {};
    }
    auto back = fsops::rename_path(aside, entry, "cache.rename_back");
    if (back) return wrap("Sostituzione cache fallita", replaced.error());
    std::string text = "Sostituzione fallita: " + replaced.message() + ";" + std::string(k_thirty_spaces) +
                       "ripristino fallito: " + back.message() + ";" + std::string(k_thirty_spaces) +
                       "recupero disponibile in " + aside.string();
    return fail(std::move(text));
}

// Writes the staging directory and renames it into place; an entry found in place by then is
// replaced only when it does not hold these very files.
status write_entry(const path& dir, const path& entry, std::string_view text, std::string_view metadata) {
    path staging = dir / (".tmp-" + uuid::new_v4());
    if (auto s = fsops::make_directory(staging, "cache.mkdir_staging"); !s) return wrap("Creazione cache temporanea", s.error());
    status written = fsops::write_file(staging / k_content_file, text, "cache.write_content", std::nullopt);
    if (!written) written = wrap("Scrittura TXT", written.error());
    if (written) {
        written = fsops::write_file(staging / k_metadata_file, metadata, "cache.write_metadata", std::nullopt);
        if (!written) written = wrap("Scrittura metadati", written.error());
    }
    if (written) {
        struct ::stat st {};
        if (::stat(entry.c_str(), &st) != 0) {
            written = fsops::rename_path(staging, entry, "cache.rename_new");
            if (!written) written = wrap("Finalizzazione cache", written.error());
        } else if (entry_holds(entry, text, metadata)) {
            // Another import of the same bytes put its entry in place since the first look: it is
            // kept, never moved aside (that import may be registering its path right now).
            (void)fsops::remove_tree(staging);
            return {};
        } else {
            written = replace_entry(staging, entry, dir);
        }
    }
    if (!written) (void)fsops::remove_tree(staging);
    return written;
}

// The entry directory named by the cached text path, which must be
// <root>/v1/<P>/<E>/content.txt component by component.
result<std::string> entry_of_cached_path(const path& root, std::string_view path_text, std::string_view cached) {
    auto parts = paths::components(cached);
    if (parts.size() < 2) return fail("Percorso TXT senza directory");
    const path dir = path_directory(root, path_text);
    auto expected = paths::components(dir.native());
    const bool shaped = parts.back() == k_content_file && parts.size() >= 3 && parts.size() - 2 == expected.size() &&
                        std::equal(expected.begin(), expected.end(), parts.begin());
    if (!shaped) return fail("TXT esterno alla struttura cache prevista");
    return std::string(parts[parts.size() - 2]);
}

// Each directory of the chain exists in its own right (not a link).
status check_directory_chain(const path& root, const path& dir, const path& entry) {
    const path chain[] = {root, root / "v1", dir, entry};
    for (const auto& p : chain) {
        auto st = fsops::lstat_nofollow(p);
        if (!st) return wrap("Directory cache non disponibile", st.error());
        if (!S_ISDIR(st->st_mode)) return fail("Directory cache non sicura");
    }
    return {};
}

// A capped read of one file of the entry.
result<std::string> read_entry_file(const path& p, std::size_t limit, std::string_view open_text,
                                    std::string_view read_text) {
    auto ok = regular_file(p, limit);
    if (!ok) return wrap("File cache non disponibile", ok.error());
    if (!*ok) return fail("File cache non sicuro o troppo grande");
    auto fd = fsops::open_read_nofollow(p);
    if (!fd) return wrap(open_text, fd.error());
    auto bytes = files::read_up_to(fd->get(), limit + 1);
    if (!bytes) return wrap(read_text, bytes.error());
    return std::move(*bytes);
}

// The metadata agrees with the registry and with the entry's name.
result<cache_metadata> check_saved_metadata(std::string_view bytes, std::string_view path_text, std::string_view original_sha256,
                            std::string_view name) {
    auto meta = parse_metadata(bytes);
    if (!meta) return wrap("Metadati cache non validi", meta.error());
    const bool coherent = meta->schemaVersion == 1 && meta->originalFormat == "docx" &&
                          meta->originalPath == path_text && meta->originalSha256 == original_sha256 &&
                          meta->originalBytes >= 1 && meta->originalBytes <= k_max_original_bytes &&
                          hex::is_sha256_lower(meta->contentSha256);
    if (!coherent) return fail("Metadati cache incoerenti con il registro");
    if (name != entry_name(meta->originalSha256, meta->contentSha256))
        return fail("Versione cache non corrispondente agli hash");
    return std::move(*meta);
}
}  // namespace

json::value to_json(const cache_metadata& m) { return json::write_record(k_metadata_layout, m); }

result<cache_metadata> parse_metadata(std::string_view bytes) { return json::read_record(k_metadata_layout, bytes); }

std::string sha256_bytes(std::string_view bytes) { return sha256::hex_of(bytes); }

path path_directory(const path& root, std::string_view original_path_text) {
    return root / "v1" / sha256_bytes(original_path_text);
}

std::string entry_name(std::string_view original_sha256, std::string_view content_sha256) {
    std::string key;
    key.reserve(original_sha256.size() + content_sha256.size() + 4);
    key.append(original_sha256).append(":").append(content_sha256).append(":v1");
    return sha256_bytes(key);
}

result<std::optional<cached_docx_txt>> lookup_cached_docx_txt(const path& root, std::string_view original_path,
                                                            std::string_view original_bytes) {
    return lookup_cached_docx_txt(root, original_path, original_bytes.size(), sha256_bytes(original_bytes));
}

result<std::optional<cached_docx_txt>> lookup_cached_docx_txt(const path& root, std::string_view original_path,
                                                            std::uint64_t original_size,
                                                            std::string_view original_digest) {
    path dir = path_directory(root, original_path);
    auto listing = fsops::dir_listing::open(dir);
    if (!listing) {
        if (listing.error().errno_value == ENOENT) return std::optional<cached_docx_txt>{};
        return wrap("Lettura indice cache", listing.error());
    }
    for (;;) {
        auto next = listing->next();
        if (!next) return wrap("Voce cache non leggibile", next.error());
        if (!*next) return std::optional<cached_docx_txt>{};
        auto kind = listing->kind(**next);
        if (!kind) return wrap("Tipo voce cache", kind.error());
        if (*kind != fsops::entry_kind::directory) continue;
        path entry = dir / (*next)->name;
        auto text = usable_entry_text(entry, (*next)->name, original_path, original_size, original_digest);
        if (text) return std::optional<cached_docx_txt>{cached_docx_txt{std::move(*text), entry / k_content_file}};
    }
}

result<path> persist_docx_txt_from_bytes(const path& root, const path& original_path, std::string_view original_bytes,
                                         std::string_view text) {
    return persist_docx_txt(root, original_path, original_bytes.size(), sha256_bytes(original_bytes), text);
}

result<path> persist_docx_txt(const path& root, const path& original_path, std::uint64_t original_size,
                              std::string_view original_digest, std::string_view text) {
    const std::string& path_text = original_path.native();
    if (!paths::is_absolute(path_text)) return fail("Percorso originale non assoluto");
    auto st = fsops::stat_follow(original_path);
    if (!st || !S_ISREG(st->st_mode)) return fail("Documento originale non disponibile");
    if (!paths::has_docx_extension(path_text)) return fail("Formato originale non DOCX");
    if (text.size() > k_max_text_bytes || text::is_blank(text)) return fail("Contenuto TXT vuoto o troppo grande");
    if (!text::is_valid_utf8(path_text)) return fail("Percorso originale non UTF-8");

    cache_metadata meta;
    meta.originalPath = std::string(path_text);
    meta.originalBytes = original_size;
    meta.originalSha256 = std::string(original_digest);
    meta.contentSha256 = sha256_bytes(text);
    path dir = path_directory(root, path_text);
    path entry = dir / entry_name(meta.originalSha256, meta.contentSha256);
    auto serialized = json::to_pretty_strict(to_json(meta));
    if (!serialized) return wrap("Serializzazione metadati", serialized.error());
    const std::string& metadata = *serialized;

    if (fsops::stat_follow(entry)) {
        if (entry_holds(entry, text, metadata)) {
            remember_written(entry / k_content_file, text, meta.contentSha256);
            return entry / k_content_file;
        }
        auto own = fsops::lstat_nofollow(entry);
        if (!own) return wrap("Verifica cache", own.error());
        if (!S_ISDIR(own->st_mode)) return fail("Cache non valida: percorso non sicuro");
    }
    if (auto s = fsops::mkdir_all(dir, "cache.mkdir_path"); !s) return wrap("Creazione directory cache", s.error());
    if (auto s = write_entry(dir, entry, text, metadata); !s) return s.error();
    remember_written(entry / k_content_file, text, meta.contentSha256);
    return entry / k_content_file;
}

result<bool> regular_file(const path& p, std::uint64_t limit) {
    auto st = fsops::lstat_nofollow(p);
    if (!st) return st.error();
    return S_ISREG(st->st_mode) && static_cast<std::uint64_t>(st->st_size) <= limit;
}

result<std::string> read_verified_cached_docx_txt(const path& root, const path& original_path,
                                                  std::string_view original_sha256, const path& cached_text_path) {
    const std::string& path_text = original_path.native();
    const std::string& cached = cached_text_path.native();
    if (!paths::is_plain_absolute(root.native()) || !paths::is_absolute(path_text) || !paths::is_plain_absolute(cached) ||
        !hex::is_sha256_lower(original_sha256))
        return fail("Parametri di recupero cache non validi");
    if (!paths::has_docx_extension(path_text)) return fail("Formato originale non DOCX");
    if (!text::is_valid_utf8(path_text)) return fail("Percorso originale non UTF-8");
    auto name = entry_of_cached_path(root, path_text, cached);
    if (!name) return name.error();

    path dir = path_directory(root, path_text);
    path entry = dir / *name;
    if (auto s = check_directory_chain(root, dir, entry); !s) return s.error();
    auto meta = read_entry_file(entry / k_metadata_file, k_max_metadata_bytes, "Apertura metadati cache",
                                "Lettura metadati cache");
    if (!meta) return meta.error();
    if (meta->size() > k_max_metadata_bytes) return fail("Metadati cache troppo grandi");
    auto saved = check_saved_metadata(*meta, path_text, original_sha256, *name);
    if (!saved) return saved.error();

    auto content = read_entry_file(entry / k_content_file, k_max_text_bytes, "Apertura TXT cache", "Lettura TXT cache");
    if (!content) return content.error();
    if (content->size() > k_max_text_bytes || sha256_bytes(*content) != saved->contentSha256)
        return fail("TXT cache danneggiato o non corrispondente");
    if (!text::is_valid_utf8(*content)) return fail("TXT cache non UTF-8");
    if (text::is_blank(*content)) return fail("TXT cache vuoto");
    return std::move(*content);
}

}  // namespace velt::knowledge_cache
