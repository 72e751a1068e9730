#include "knowledge/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <string_view>

#include "knowledge/import.hpp"
#include "knowledge/recovery.hpp"
#include "knowledge/registry.hpp"
#include "knowledge/registry_binding.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/fsops.hpp"
#include "support/paths.hpp"

namespace velt::knowledge_commands {

namespace {

namespace fs = std::filesystem;

// The texts of the folder commands, by check (list, recover, bind differ in places).
struct folder_texts {
    std::string_view metadata;       // + ": {}"
    std::string_view not_directory;
    std::string_view canonical;      // + ": {}"
    std::string_view canonical_outside;
    std::string_view interrupted;    // + ": {}"
};

constexpr folder_texts k_list_texts{"Cartella Knowledge non disponibile",
                                   "La fonte Knowledge non e' una directory regolare",
                                   "Risoluzione cartella Knowledge", "Percorso effettivo della cartella non autorizzato",
                                   "Lettura registro interrotta"};
constexpr folder_texts k_recover_texts{"Cartella Knowledge non disponibile", "Cartella Knowledge non regolare",
                                      "Risoluzione cartella", "Percorso effettivo non autorizzato",
                                      "Recupero DOCX interrotto"};
constexpr folder_texts k_bind_texts{"Cartella non disponibile", "Il percorso non indica una directory regolare",
                                   "Verifica percorso cartella", "Percorso effettivo fuori dalle cartelle autorizzate",
                                   "Associazione interrotta"};

result<fs::path> store_root(const knowledge_host& host) {
    auto dir = host.app_local_data_dir();
    if (!dir) return wrap("Directory dati non disponibile", dir.error());
    return *dir / "knowledge-cache";
}

// Runs the job; an exception escaping it (the job "failed" rather than answering) becomes the
// command's interruption message, while the job's own failure text passes unchanged.
result<json::value> run_checked(const knowledge_host& host, std::string_view interrupted, const job& work) {
    try {
        return host.run_blocking ? host.run_blocking(work) : work();
    } catch (const std::exception& e) {
        return wrap(interrupted, fail(e.what()));
    } catch (...) {
        return wrap(interrupted, fail("unknown error"));
    }
}

// The checks every folder command makes before any store work, in this order, the first failure
// deciding the message: a valid source id; a plain absolute folder; allowed by the file-system
// scope; a directory itself, not a link to one; allowed again once every link is resolved. Then
// the store root, resolved afresh.
result<fs::path> check_folder(const knowledge_host& host, const std::string& source_id, const std::string& folder,
                              const folder_texts& texts) {
    if (!knowledge_registry::is_valid_source_id(source_id)) return fail("ID fonte Knowledge non valido");
    if (!paths::is_plain_absolute(folder)) return fail("Percorso cartella Knowledge non valido");
    if (!host.scope_allows(folder)) return fail("Cartella Knowledge non autorizzata");
    auto st = fsops::lstat_nofollow(folder);
    if (!st) return wrap(texts.metadata, st.error());
    if (fsops::kind_of(*st) != fsops::entry_kind::directory) return fail(std::string(texts.not_directory));
    auto canonical = fsops::canonical(folder);
    if (!canonical) return wrap(texts.canonical, canonical.error());
    if (!host.scope_allows(*canonical)) return fail(std::string(texts.canonical_outside));
    return store_root(host);
}


// The opened file must still be a regular file inside the bound folder: a DOCX swapped for a
// link or moved out between the guard and the open is refused before a byte is read.
status check_opened_file(int fd, const std::string& bound_folder) {
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) return wrap("Metadati DOCX", os_error(errno));
    if (!S_ISREG(st.st_mode)) return fail("Il percorso non indica un file");
    auto real = fsops::descriptor_path(fd);
    if (!real) return wrap("Metadati DOCX", real.error());
    if (!paths::is_strictly_inside(*real, bound_folder)) return fail("Percorso effettivo DOCX fuori dalla fonte");
    if (static_cast<std::uint64_t>(st.st_size) > k_max_docx_bytes) return fail("DOCX troppo grande");
    return {};
}

}  // namespace

result<json::value> import_docx_job(const fs::path& root, const std::string& source_id, const std::string& path,
                                    const std::function<void()>& after_guard) {
    // The guard holds the registry lock only for the binding: the DOCX (which may lie on a share
    // that stops answering) is examined, opened and read without it.
    auto binding = knowledge_registry::verify_docx_source_binding(root, source_id, path);
    if (!binding) return binding.error();
    if (after_guard) after_guard();

    auto fd = files::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return wrap("Apertura DOCX fallita", fd.error());
    if (auto checked = check_opened_file(fd->get(), binding->folderPath); !checked) return checked.error();
    if (int e = fault::check("import.read_docx")) return wrap("Lettura DOCX", os_error(e));
    auto bytes = files::read_up_to(fd->get(), k_max_docx_bytes + 1);
    if (!bytes) return wrap("Lettura DOCX", bytes.error());
    fd->reset();
    if (bytes->size() > k_max_docx_bytes) return fail("DOCX oltre il limite consentito");

    auto imported = knowledge_import::import_and_register_docx_from_bytes(root, source_id, path, *bytes);
    if (!imported) return imported.error();
    return knowledge_import::to_json(std::move(*imported));
}

result<json::value> import_docx_for_knowledge(const knowledge_host& host, const std::string& path,
                                              const std::string& source_id) {
    if (!knowledge_registry::is_valid_source_id(source_id)) return fail("ID fonte Knowledge non valido");
    if (!paths::is_absolute(path)) return fail("Percorso DOCX non assoluto");
    if (!paths::has_docx_extension(path)) return fail("Formato non supportato: richiesto DOCX");
    // The record keeps the path as received, and a folder's listing returns the records spelt
    // under the folder as granted: a path that reaches a granted file only through another
    // spelling (a link to "/" such as /proc/self/root) would be registered where no listing or
    // recovery ever finds it, so it is refused like any path outside the grants.
    if (!host.scope_allows(path) || !host.scope_allows_as_spelt(path))
        return fail("Documento fuori dalle cartelle autorizzate");
    auto root = store_root(host);
    if (!root) return root.error();
    return run_checked(host, "Importazione interrotta", [&] { return import_docx_job(*root, source_id, path); });
}

namespace {

// A folder command: the folder checks, then `operation(root)` as the blocking job; its value is
// turned into the reply by `encode`.
template <class Operation, class Encode>
result<json::value> folder_command(const knowledge_host& host, const std::string& source_id,
                                   const std::string& folder_path, const folder_texts& texts, Operation operation,
                                   Encode encode) {
    auto root = check_folder(host, source_id, folder_path, texts);
    if (!root) return root.error();
    return run_checked(host, texts.interrupted, [&]() -> result<json::value> {
        auto value = operation(*root);
        if (!value) return value.error();
        return encode(*value);
    });
}

template <class Items, class Encode>
json::value array_of(const Items& items, Encode encode) {
    json::value out = json::value::array();
    for (const auto& item : items) out.push_back(encode(item));
    return out;
}

}  // namespace

result<json::value> list_registered_docx_for_knowledge(const knowledge_host& host, const std::string& source_id,
                                                       const std::string& folder_path) {
    return folder_command(
        host, source_id, folder_path, k_list_texts,
        [&](const fs::path& root) {
            return knowledge_registry::read_bound_docx_records_for_folder(root, source_id, folder_path);
        },
        [](const auto& records) {
            return array_of(records, [](const auto& r) { return knowledge_registry::to_json(r); });
        });
}

result<json::value> recover_registered_docx_for_knowledge(const knowledge_host& host, const std::string& source_id,
                                                          const std::string& folder_path) {
    return recover_registered_docx_for_knowledge(host, source_id, folder_path,
                                                 knowledge_recovery::cached_texts::every_record);
}

result<json::value> recover_registered_docx_for_knowledge(const knowledge_host& host, const std::string& source_id,
                                                          const std::string& folder_path,
                                                          knowledge_recovery::cached_texts texts) {
    return folder_command(
        host, source_id, folder_path, k_recover_texts,
        [&](const fs::path& root) {
            return knowledge_recovery::recover_registered_docx_for_folder(root, source_id, folder_path, texts);
        },
        [](const auto& recovered) {
            return array_of(recovered, [](const auto& r) { return knowledge_recovery::to_json(r); });
        });
}

result<json::value> bind_knowledge_source_folder(const knowledge_host& host, const std::string& source_id,
                                                 const std::string& folder_path) {
    return folder_command(
        host, source_id, folder_path, k_bind_texts,
        [&](const fs::path& root) {
            return knowledge_registry::bind_knowledge_source_folder(root, source_id, folder_path);
        },
        [](const auto& binding) { return knowledge_registry::to_json(binding); });
}

}  // namespace velt::knowledge_commands
