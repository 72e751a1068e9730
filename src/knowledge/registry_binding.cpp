/*
 * Binds each knowledge source to a single canonical folder, stored as a JSON file named by the
 * SHA-256 hex of the source id inside the registry's bindings directory. A bind is accepted under
 * the registry lock only if the folder is a real directory and, on a first bind, every existing
 * record of the source lies inside it; binding the same canonical folder again returns the stored
 * binding. Reads go through read_source_binding_unlocked, which reuses a remembered binding while
 * binding_read proves the file unchanged. Folder record reads and DOCX verification compare
 * canonical paths against the bound folder; the binding read and the record read take the lock
 * separately.
 */
#include "knowledge/registry_binding.hpp"

#include <sys/stat.h>

#include "knowledge/registry_memory.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/fsops.hpp"
#include "support/json_record.hpp"
#include "support/paths.hpp"
#include "support/sha256.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"

namespace velt::knowledge_registry {

namespace {

constexpr std::string_view k_bindings_directory = "source-folders-v1";

// The lexical parent of a path: its components without the last one.
std::string lexical_parent(std::string_view p) {
    // Assuming "/a/b/c.docx" splits into "/", "a", "b" and "c.docx", dropping the last part and
    // joining the rest gives "/a/b".
    auto parts = paths::components(p);
    if (!parts.empty()) parts.pop_back();
    std::string out;
    for (auto part : parts) {
        // A separator is added before every part, so keeping the root part would produce a doubled
        // slash.
        if (part == "/") continue;
        out += "/";
        out += part;
    }
    // An empty path, a single component or the root alone all give "/".
    return out.empty() ? std::string("/") : out;
}

// A first bind holds only when every record of the source lies inside the folder.
status check_existing_records(const path& root, std::string_view source_id, std::string_view folder_as_received,
                              std::string_view canonical_folder) {
    // The caller must hold the registry lock; bind_knowledge_source_folder takes it before calling
    // this.
    auto records = read_records_unlocked(root);
    if (!records) return records.error();
    for (const auto& r : *records) {
        if (r.sourceId != source_id) continue;
        // The lexical test uses the folder exactly as received, so a record reached through a
        // differently spelled path to the same folder is refused here.
        if (!paths::is_plain_absolute(r.originalPath) || !paths::is_strictly_inside(r.originalPath, folder_as_received))
            return fail("Record preesistente fuori dalla cartella Knowledge");
        auto canonical = fsops::canonical(r.originalPath);
        if (!canonical) {
            // An original that no longer exists cannot be resolved and is accepted on the lexical
            // test alone.
            if (is_missing(canonical.error())) continue;
            return wrap("Verifica originale preesistente", canonical.error());
        }
        // The resolved original may equal the canonical folder or lie anywhere below it.
        if (!paths::is_inside_or_equal(*canonical, canonical_folder))
            return fail("Originale preesistente fuori dalla cartella");
    }
    return {};
}

std::string_view binding_step_text(files::write_step step) {
    switch (step) {
        case files::write_step::create: return "Creazione associazione";
        case files::write_step::write:
        case files::write_step::close: return "Scrittura associazione";
        case files::write_step::flush:
        case files::write_step::flush_directory: return "Sincronizzazione associazione";
        case files::write_step::rename: return "Finalizzazione associazione";
    }
    // Reached only for a value outside the listed enumerators.
    return "Scrittura associazione";
}

// Writes the binding: the bindings directory, then a flushed staging file renamed into place.
status write_binding(const path& target, const knowledge_folder_binding& binding) {
    if (!target.has_parent_path()) return fail("Directory associazioni mancante");
    path dir = target.parent_path();
    if (auto s = fsops::mkdir_all(dir, "bind.mkdir"); !s) return wrap("Creazione associazioni", s.error());
    auto st = fsops::lstat_nofollow(dir);
    if (!st) return wrap("Verifica directory", st.error());
    // lstat does not follow links, so a link to a directory in place of the bindings directory is
    // refused.
    if (!S_ISDIR(st->st_mode)) return fail("Directory associazioni non sicura");
    auto bytes = json::to_pretty_strict(to_json(binding));
    if (!bytes) return wrap("Serializzazione associazione", bytes.error());

    files::write_step current = files::write_step::create;
    files::staged_write plan;
    plan.staging = dir / (".tmp-" + uuid::new_v4() + ".part");
    plan.target = target;
    plan.flush = true;
    // The hook is called with each write step, records it and checks the fault point "bind.<step
    // name>", so a failure can be labelled with the step it stopped at.
    plan.hook = [&current](files::write_step step) -> status {
        current = step;
        std::string point = "bind." + std::string(files::step_name(step));
        if (int e = fault::check(point)) return os_error(e);
        return {};
    };
    // The message prefix comes from the last step passed to the hook, which is the step that
    // failed.
    if (auto s = files::write_staged(plan, *bytes); !s) return wrap(binding_step_text(current), s.error());
    return {};
}

// The folder of a folder operation is a real directory.
status check_folder_itself(const path& folder, std::string_view unavailable_text) {
    auto st = fsops::lstat_nofollow(folder);
    if (!st) return wrap(unavailable_text, st.error());
    // Because the link is not followed, a folder given as a symbolic link to a directory is
    // refused.
    if (!S_ISDIR(st->st_mode)) return fail("Cartella Knowledge non regolare");
    return {};
}

// The DOCX path as received lies inside the bound folder, or the
// canonical form of its folder does: a folder reached through a link higher up is the bound one.
bool docx_in_bound_folder(std::string_view docx, std::string_view bound_folder) {
    // Example: with bound "/real/kb" and "/link" linking to "/real", "/link/kb/a.docx" fails the
    // lexical test, but its parent "/link/kb" resolves to "/real/kb" and passes; a parent that
    // cannot be resolved gives false.
    if (paths::is_strictly_inside(docx, bound_folder)) return true;
    auto parent = fsops::canonical(lexical_parent(docx));
    return parent && paths::is_inside_or_equal(*parent, bound_folder);
}
}  // namespace

path source_binding_path(const path& root, std::string_view source_id) {
    // Hashing gives every valid id, of any length or characters, a fixed-length file name made of
    // hex digits.
    return registry_directory(root) / k_bindings_directory / (sha256::hex_of(source_id) + ".json");
}

result<std::optional<knowledge_folder_binding>> read_source_binding_unlocked(const path& root, std::string_view source_id) {
    using none = std::optional<knowledge_folder_binding>;
    path file = source_binding_path(root, source_id);
    if (!file.has_parent_path()) return fail("Directory associazioni mancante");
    auto dir_st = fsops::lstat_nofollow(file.parent_path());
    if (!dir_st) {
        // No bindings directory yet means no source is bound.
        if (is_missing(dir_st.error())) return none{};
        return wrap("Verifica associazioni", dir_st.error());
    }
    if (!S_ISDIR(dir_st->st_mode)) return fail("Directory associazioni non sicura");
    auto st = fsops::lstat_nofollow(file);
    if (!st) {
        if (is_missing(st.error())) return none{};
        return wrap("Lettura associazione", st.error());
    }
    // Read before from this very inode and proven unchanged since: the same bytes, the same outcome.
    binding_read memory(*st);
    // The sourceId check keeps a remembered binding of another id from being served for this file
    // name.
    if (auto remembered = memory.recalled(); remembered && remembered->sourceId == source_id)
        return none{std::move(*remembered)};
    auto bytes = read_small_file(file, *st, k_max_binding_bytes,
                                 {"Associazione fonte non sicura", "Lettura associazione fonte",
                                  "Associazione fonte troppo grande"},
                                 [&](int fd) { memory.watch(fd); });
    if (!bytes) return bytes.error();
    auto binding = parse_binding(*bytes);
    if (!binding) return wrap("Associazione fonte non valida", binding.error());
    // Only a binding that passes these checks is remembered below, so a rejected file is read and
    // rejected again on every call.
    if (binding->schemaVersion != 1 || binding->sourceId != source_id || !paths::is_absolute(binding->folderPath))
        return fail("Associazione fonte incoerente");
    memory.read(*binding);
    return none{std::move(*binding)};
}

result<std::optional<knowledge_folder_binding>> read_knowledge_source_folder(const path& root, std::string_view source_id) {
    if (!is_valid_source_id(source_id)) return fail("ID fonte Knowledge non valido");
    auto lock = lock_registry(root);
    if (!lock) return lock.error();
    // The lock object is destroyed on return, releasing the lock once the binding is read.
    return read_source_binding_unlocked(root, source_id);
}

result<knowledge_folder_binding> bind_knowledge_source_folder(const path& root, std::string_view source_id,
                                                            const path& folder_path) {
    if (!is_valid_source_id(source_id)) return fail("ID fonte Knowledge non valido");
    const std::string& folder = folder_path.native();
    if (!paths::is_plain_absolute(folder)) return fail("Percorso cartella non valido");
    // These folder checks run before the lock is taken; only the binding read and write happen
    // under it.
    if (auto s = check_folder_itself(folder_path, "Cartella non disponibile"); !s) return s.error();
    auto canonical = fsops::canonical(folder_path);
    if (!canonical) return wrap("Verifica cartella", canonical.error());
    if (!text::is_valid_utf8(*canonical)) return fail("Percorso cartella non UTF-8");

    auto lock = lock_registry(root);
    if (!lock) return lock.error();
    auto existing = read_source_binding_unlocked(root, source_id);
    if (!existing) return existing.error();
    if (*existing) {
        // Rebinding to the same canonical folder returns the stored binding unchanged and writes
        // nothing.
        if ((*existing)->folderPath == *canonical) return std::move(**existing);
        return fail("Fonte gia' associata a un'altra cartella");
    }
    if (auto s = check_existing_records(root, source_id, folder, *canonical); !s) return s.error();
    // The stored folder is the canonical path, which every later comparison uses.
    knowledge_folder_binding binding{1, std::string(source_id), *canonical};
    if (auto s = write_binding(source_binding_path(root, source_id), binding); !s) return s.error();
    return binding;
}

result<std::vector<document_record>> read_bound_docx_records_for_folder(const path& root, std::string_view source_id,
                                                                       const path& folder_path) {
    if (!paths::is_plain_absolute(folder_path.native())) return fail("Percorso cartella Knowledge non valido");
    if (auto s = check_folder_itself(folder_path, "Cartella Knowledge non disponibile"); !s) return s.error();
    auto canonical = fsops::canonical(folder_path);
    if (!canonical) return wrap("Risoluzione cartella Knowledge", canonical.error());
    if (!text::is_valid_utf8(*canonical)) return fail("Percorso cartella non UTF-8");
    // The binding is read under its own lock hold, released before the record read below takes the
    // lock again.
    auto binding = read_knowledge_source_folder(root, source_id);
    if (!binding) return binding.error();
    if (!*binding) return fail("Associazione Knowledge non presente");
    if ((*binding)->folderPath != *canonical) return fail("La cartella non corrisponde alla fonte Knowledge associata");
    // Records are filtered by being lexically inside folder_path as given, not its canonical form.
    return read_docx_records_for_folder(root, source_id, folder_path);
}

result<knowledge_folder_binding> verify_docx_source_binding(const path& root, std::string_view source_id,
                                                          const path& docx_path) {
    const std::string& docx = docx_path.native();
    if (!paths::is_plain_absolute(docx)) return fail("Percorso DOCX non valido");
    if (!is_valid_source_id(source_id)) return fail("ID fonte Knowledge non valido");
    auto binding = read_knowledge_source_folder(root, source_id);
    if (!binding) return binding.error();
    if (!*binding) return fail("Associazione fonte Knowledge mancante");
    const std::string& bound = (*binding)->folderPath;
    // This check runs before the DOCX itself is examined, so a path outside the folder fails even
    // when the file does not exist.
    if (!docx_in_bound_folder(docx, bound)) return fail("DOCX fuori dalla cartella Knowledge associata");
    auto st = fsops::lstat_nofollow(docx_path);
    if (!st) return wrap("Documento originale non disponibile", st.error());
    // lstat does not follow links, so a symbolic link at the DOCX path is refused even if it
    // points to a regular file.
    if (!S_ISREG(st->st_mode)) return fail("DOCX originale non regolare");
    auto canonical = fsops::canonical(docx_path);
    if (!canonical) return wrap("Risoluzione DOCX fallita", canonical.error());
    // The fully resolved path must lie strictly below the bound folder, which catches a link
    // inside the folder that leads out of it.
    if (!paths::is_strictly_inside(*canonical, bound)) return fail("Percorso effettivo DOCX fuori dalla fonte");
    return std::move(**binding);
}

}  // namespace velt::knowledge_registry
