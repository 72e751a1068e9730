#include "knowledge/registry.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <set>
#include <tuple>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/fsops.hpp"
#include "support/hex.hpp"
#include "support/json_record.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"
#include "knowledge/registry_memory.hpp"

namespace velt::knowledge_registry {

namespace {

constexpr std::string_view k_lock_file = ".registry.lock";
// The separator between the parts of the update-and-repair failure text, which the page shows
// and the tests match byte for byte: it is part of the message, not layout.
constexpr std::string_view k_twenty_two_spaces = "                      ";

// Coherence of a backup file: its record may be put back under <documentId>.json.
bool is_coherent_backup(const document_record& r) {
    std::string_view id = r.documentId;
    return id.starts_with("doc-") && uuid::parse_permissive(id.substr(4)).has_value() &&
           hex::is_sha256_any_case(r.originalSha256) && r.schemaVersion == 1 && !text::is_blank(r.sourceId) &&
           paths::is_absolute(r.originalPath) && paths::is_absolute(r.cachedTextPath);
}

// Removes a backup that is no longer needed; a failure leaves a harmless leftover and is only
// reported on standard error.
void remove_leftover_backup(const path& backup, std::string_view fault_point) {
    if (auto removed = fsops::remove_file(backup, fault_point); !removed) {
        std::string line = "Backup registro residuo in " + backup.string() + ": " + removed.message() + "\n";
        std::fputs(line.c_str(), stderr);
    }
}

// Whether `target` (which exists) holds a coherent record of `document_id`. Anything else
// (unreadable, oversized, damaged, another kind of entry) is left for the read phase to report.
bool holds_coherent_record(const path& target, const std::string& document_id) {
    auto st = fsops::lstat_nofollow(target);
    if (!st || !S_ISREG(st->st_mode)) return false;
    auto bytes = read_small_file(target, *st, k_max_record_bytes, {"", "", ""});
    if (!bytes) return false;
    auto record = parse_record(*bytes);
    return record && record->schemaVersion == 1 && record->documentId == document_id;
}

// A coherent backup found by the scan.
struct backup_file {
    path file;
    std::string document_id;
    struct ::timespec modified;
    struct ::timespec changed;
};

bool written_before(const backup_file& a, const backup_file& b) {
    auto key = [](const backup_file& f) {
        return std::tuple(f.modified.tv_sec, f.modified.tv_nsec, f.changed.tv_sec, f.changed.tv_nsec);
    };
    if (key(a) != key(b)) return key(a) < key(b);
    return a.file.native() < b.file.native();
}

// What the scan decided: backups of documents whose record is missing, grouped by document in the
// order the first of each was met, and backups made obsolete by a coherent record.
struct repair_plan {
    std::vector<std::vector<backup_file>> missing;
    std::vector<path> obsolete;
};

// Sorts one listed ".backup-*.bak" into the plan: a valid, coherent backup whose record is missing
// joins its document's group, one whose coherent record is in place becomes obsolete.
status examine_backup(const path& dir, const std::string& name, repair_plan& plan) {
    path file = dir / name;
    auto st = fsops::lstat_nofollow(file);
    if (!st) return wrap("Metadati backup", st.error());
    auto bytes = read_small_file(file, *st, k_max_record_bytes,
                                 {"Backup registro non sicuro", "Lettura backup", "Backup troppo grande"});
    if (!bytes) return bytes.error();
    auto record = parse_record(*bytes);
    if (!record) return wrap("Backup non valido", record.error());
    if (!is_coherent_backup(*record)) return fail("Backup con metadati incoerenti");
    path target = dir / (record->documentId + ".json");
    auto active = fsops::lstat_nofollow(target);
    if (active) {
        // A backup is only ever made by moving the record aside, so a coherent record in place is
        // the newer version: the backup is a leftover of an update stopped before its clean-up.
        if (holds_coherent_record(target, record->documentId)) plan.obsolete.push_back(file);
        return {};
    }
    if (!is_missing(active.error())) return wrap("Verifica record attivo", active.error());
    backup_file found{file, record->documentId, st->st_mtim, st->st_ctim};
    for (auto& group : plan.missing) {
        if (group.front().document_id == found.document_id) {
            group.push_back(std::move(found));
            return {};
        }
    }
    plan.missing.push_back({std::move(found)});
    return {};
}

// Carries out the plan under the registry lock. Each missing record gets back the version written
// last (several backups of one document are left by updates stopped one after the other); the other
// backups of that document and the obsolete ones are then removed.
status carry_out(const path& dir, const repair_plan& plan) {
    for (const auto& group : plan.missing) {
        const backup_file& newest = *std::max_element(group.begin(), group.end(), written_before);
        path target = dir / (newest.document_id + ".json");
        auto st = fsops::lstat_nofollow(target);
        if (st) return fail("Registro modificato durante il recupero");
        if (!is_missing(st.error())) return wrap("Verifica destinazione", st.error());
        if (auto s = fsops::rename_path(newest.file, target, "reg.repair_rename"); !s)
            return wrap("Ripristino registro fallito", s.error());
        for (const auto& other : group) {
            if (&other != &newest) remove_leftover_backup(other.file, "reg.repair_remove");
        }
    }
    for (const auto& file : plan.obsolete) remove_leftover_backup(file, "reg.repair_remove");
    return {};
}

bool is_backup_name(const std::string& name) {
    return text::is_valid_utf8(name) && name.starts_with(".backup-") && name.ends_with(".bak");
}

// A record file of the read phase whose metadata `st` was just taken: its record, or a failure;
// `before_read` gets the opened descriptor first.
result<entry_reading> read_record_file(const path& file, const std::string& name, const struct ::stat& st,
                                       const std::function<void(int)>& before_read = {}) {
    auto bytes = read_small_file(file, st, k_max_record_bytes,
                                 {"Record registro troppo grande", "Lettura record", "Record registro troppo grande"},
                                 before_read);
    if (!bytes) return bytes.error();
    auto record = parse_record(*bytes);
    if (!record) return wrap("Record non valido", record.error());
    if (record->schemaVersion != 1 || !text::is_valid_utf8(name) || name != record->documentId + ".json")
        return fail("Record registro incoerente");
    return entry_reading{std::move(*record), st.st_nlink == 1, false};
}

bool is_record_name(std::string_view name) { return paths::extension(name) == std::optional<std::string_view>("json"); }

// One listed entry of the read phase: a record, or no record when the entry is skipped.
result<entry_reading> read_listed_record(const path& dir, const fsops::dir_listing& listing,
                                         const fsops::dir_listing::entry& e) {
    auto kind = listing.kind(e);
    if (!kind) return wrap("Tipo voce", kind.error());
    if (*kind != fsops::entry_kind::regular || !is_record_name(e.name)) return entry_reading{};
    path file = dir / e.name;
    auto st = fsops::lstat_nofollow(file);
    if (!st) return wrap("Metadati registro", st.error());
    // Replaced by something else since the listing: skipped, as the listing would have.
    if (!S_ISREG(st->st_mode)) return entry_reading{};
    return read_record_file(file, e.name, *st);
}

// The read phase over the whole directory: every record by file name, and the names to examine
// again on every call (backups left in place, records with other links).
result<std::pair<std::vector<std::pair<std::string, document_record>>, std::set<std::string>>> read_all_records(
    const path& dir) {
    auto listing = fsops::dir_listing::open(dir);
    if (!listing) return wrap("Lettura registro", listing.error());
    std::vector<std::pair<std::string, document_record>> records;
    std::set<std::string> unstable;
    for (;;) {
        auto next = listing->next();
        if (!next) return wrap("Voce registro", next.error());
        if (!*next) break;
        const std::string& name = (*next)->name;
        if (is_backup_name(name)) unstable.insert(name);
        auto entry = read_listed_record(dir, *listing, **next);
        if (!entry) return entry.error();
        if (!entry->stable) unstable.insert(name);
        if (entry->record) records.emplace_back(name, std::move(*entry->record));
    }
    return std::pair(std::move(records), std::move(unstable));
}

// One named entry afresh, as the read phase would see it now.
result<entry_reading> read_named_entry(const path& dir, const std::string& name,
                                       const std::function<void(int)>& before_read) {
    path file = dir / name;
    auto st = fsops::lstat_nofollow(file);
    if (!st) {
        if (is_missing(st.error())) return entry_reading{};
        return wrap("Metadati registro", st.error());
    }
    if (is_backup_name(name)) return entry_reading{std::nullopt, true, true};
    if (!S_ISREG(st->st_mode) || !is_record_name(name)) return entry_reading{};
    return read_record_file(file, name, *st, before_read);
}

registry_reader reader_of(const path& root) {
    path dir = registry_directory(root);
    return {[root, dir]() -> result<std::pair<std::vector<std::pair<std::string, document_record>>, std::set<std::string>>> {
                if (auto s = recover_interrupted_updates(root); !s) return s.error();
                return read_all_records(dir);
            },
            [dir](const std::string& name, const std::function<void(int)>& before_read) {
                return read_named_entry(dir, name, before_read);
            },
            [](const std::string& name) { return is_record_name(name) || is_backup_name(name); }};
}

std::string update_failure_text(const failure& a, const failure& b, const path& backup) {
    std::string spaces(k_twenty_two_spaces);
    return "Aggiornamento fallito: " + a.message + ";" + spaces + "ripristino fallito: " + b.message + ";" + spaces +
           "backup disponibile in " + backup.string();
}

// Puts the written staging file in place of the record.
status commit_record(const path& dir, const path& staging, const path& target, bool replacing) {
    if (!replacing) {
        auto renamed = fsops::rename_path(staging, target, "reg.rename_new");
        if (renamed) return {};
        (void)fsops::remove_file(staging);
        return wrap("Finalizzazione registro", renamed.error());
    }
    path backup = dir / (".backup-" + uuid::new_v4() + ".bak");
    if (auto s = fsops::rename_path(target, backup, "reg.rename_aside"); !s) {
        (void)fsops::remove_file(staging);
        return wrap("Backup registro precedente fallito", s.error());
    }
    auto replaced = fsops::rename_path(staging, target, "reg.rename_replace");
    if (replaced) {
        remove_leftover_backup(backup, "reg.remove_backup");
        return {};
    }
    auto back = fsops::rename_path(backup, target, "reg.rename_back");
    (void)fsops::remove_file(staging);
    if (back) return wrap("Aggiornamento registro fallito", replaced.error());
    return fail(update_failure_text(replaced.error(), back.error(), backup));
}

// The part of `register_docx` that runs under the registry lock.
result<document_record> write_record(const path& root, document_record record, bool replacing) {
    path dir = registry_directory(root);
    if (auto s = fsops::mkdir_all(dir, "reg.mkdir"); !s) return wrap("Creazione registro", s.error());
    path target = dir / (record.documentId + ".json");
    path staging = dir / (".tmp-" + uuid::new_v4() + ".part");
    auto bytes = json::to_pretty_strict(to_json(record));
    if (!bytes) return wrap("Serializzazione registro", bytes.error());
    // Flushed before the rename: a torn record would make every later registry read fail.
    if (auto s = fsops::write_file(staging, *bytes, "reg.write_staging", "reg.fsync_staging"); !s) {
        (void)fsops::remove_file(staging);
        return wrap("Scrittura temporanea", s.error());
    }
    if (auto s = commit_record(dir, staging, target, replacing); !s) return s.error();
    return record;
}

}  // namespace

path registry_directory(const path& root) { return root / "registry-v1"; }

bool is_missing(const failure& f) { return f.errno_value == ENOENT; }

result<std::string> read_small_file(const path& p, const struct ::stat& st, std::size_t limit,
                                    const small_file_texts& texts, const std::function<void(int)>& before_read) {
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) return fail(std::string(texts.unsafe));
    auto fd = fsops::open_read_nofollow(p);
    if (!fd) return wrap(texts.read, fd.error());
    if (before_read) before_read(fd->get());
    auto bytes = files::read_up_to(fd->get(), limit + 1);
    if (!bytes) return wrap(texts.read, bytes.error());
    if (bytes->size() > limit) return fail(std::string(texts.too_big));
    return bytes;
}

bool is_valid_source_id(std::string_view source_id) {
    return source_id.size() <= k_max_source_id_bytes && !text::is_blank(source_id);
}

result<registry_lock> lock_registry(const path& root) {
    path dir = registry_directory(root);
    if (int e = fault::check("reg.lock_mkdir")) return wrap("Creazione directory registro", os_error(e));
    if (int e = fault::check("reg.lock_open")) return wrap("Apertura lock registro", os_error(e));
    // The directories are made only when the lock file cannot be opened as things are, and the
    // open is then tried again: the same outcome as making them first, without a system call
    // per component on every operation.
    auto fd = files::open(dir / k_lock_file, O_RDWR | O_CREAT, 0666);
    if (!fd) {
        if (auto s = fsops::mkdir_all(dir); !s) return wrap("Creazione directory registro", s.error());
        fd = files::open(dir / k_lock_file, O_RDWR | O_CREAT, 0666);
    }
    if (!fd) return wrap("Apertura lock registro", fd.error());
    struct ::stat st {};
    if (::fstat(fd->get(), &st) != 0) return wrap("Metadati lock registro", os_error(errno));
    if (!S_ISREG(st.st_mode)) return fail("File di blocco registro non valido");
    if (int e = fault::check("reg.lock_flock")) return wrap("Blocco registro fallito", os_error(e));
    while (::flock(fd->get(), LOCK_EX) != 0) {
        if (errno != EINTR) return wrap("Blocco registro fallito", os_error(errno));
    }
    return registry_lock(std::move(*fd));
}

result<document_record> register_docx(const path& root, std::string_view source_id, const path& original_path,
                                     const path& cached_text_path, std::string_view original_sha256) {
    const std::string& original = original_path.native();
    const std::string& cached = cached_text_path.native();
    auto cached_st = fsops::stat_follow(cached_text_path);
    if (text::is_blank(source_id) || !paths::is_absolute(original) || !paths::is_absolute(cached) || !cached_st ||
        !S_ISREG(cached_st->st_mode))
        return fail("Parametri registrazione non validi");
    if (!hex::is_sha256_any_case(original_sha256)) return fail("Hash originale non valido");
    if (!text::is_valid_utf8(original)) return fail("Percorso originale non UTF-8");
    if (!text::is_valid_utf8(cached)) return fail("Percorso cache non UTF-8");

    auto lock = lock_registry(root);
    if (!lock) return lock.error();
    std::optional<document_record> found;
    auto read = with_current_records(registry_directory(root), reader_of(root), [&](const record_set& records) {
        if (const document_record* r = records.find(source_id, original)) found = *r;
    });
    if (!read) return read.error();
    if (found && found->originalSha256 == original_sha256 && found->cachedTextPath == cached) return *found;
    bool replacing = found.has_value();
    document_record record{1, replacing ? found->documentId : "doc-" + uuid::new_v4(), std::string(source_id),
                          original, cached, std::string(original_sha256)};
    return write_record(root, std::move(record), replacing);
}

status recover_interrupted_updates(const path& root) {
    path dir = registry_directory(root);
    auto listing = fsops::dir_listing::open(dir);
    if (!listing) return wrap("Lettura backup registro", listing.error());
    repair_plan plan;
    for (;;) {
        auto next = listing->next();
        if (!next) return wrap("Voce backup", next.error());
        if (!*next) break;
        const std::string& name = (*next)->name;
        if (!text::is_valid_utf8(name) || !name.starts_with(".backup-") || !name.ends_with(".bak")) continue;
        if (auto s = examine_backup(dir, name, plan); !s) return s;
    }
    return carry_out(dir, plan);
}

result<std::vector<document_record>> read_records_unlocked(const path& root) {
    std::vector<document_record> out;
    auto read = with_current_records(registry_directory(root), reader_of(root), [&](const record_set& records) {
        out.reserve(records.by_id().size());
        for (const auto& [id, record] : records.by_id()) out.push_back(record);
    });
    if (!read) return read.error();
    return out;
}

result<std::vector<document_record>> read_docx_records_for_source(const path& root, std::string_view source_id) {
    if (!is_valid_source_id(source_id)) return fail("ID fonte Knowledge non valido");
    result<std::vector<document_record>> records = fail("");
    {
        auto lock = lock_registry(root);
        if (!lock) return lock.error();
        records = read_records_unlocked(root);
    }
    if (!records) return records.error();
    std::erase_if(*records, [&](const document_record& r) { return r.sourceId != source_id; });
    return records;
}

result<std::vector<document_record>> read_docx_records_for_folder(const path& root, std::string_view source_id,
                                                                 const path& folder_path) {
    const std::string& folder = folder_path.native();
    if (!paths::is_plain_absolute(folder)) return fail("Percorso cartella Knowledge non valido");
    auto records = read_docx_records_for_source(root, source_id);
    if (!records) return records.error();
    std::erase_if(*records, [&](const document_record& r) { return !paths::is_strictly_inside(r.originalPath, folder); });
    return records;
}

}  // namespace velt::knowledge_registry
