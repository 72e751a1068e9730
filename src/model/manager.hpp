#pragma once
// The managed model: the one catalogue entry, its file in the models directory, the record that
// describes it to the page, the SHA-256 check of the file and its installation with progress
// events and cancellation.
//
// Everything the module needs from the application comes in as a parameter: the catalogue entry
// (`builtin_catalogue_entry()` in the product, a local one in tests), the models directory (or the
// failure to resolve the local data directory), the event sink for "model-download-progress",
// the download options (CA file, free-space query, size limit, stall limit) and the one
// `download_control` the application owns. Those types, shared with the download stage, are in
// model/manager_types.hpp.
//
// Calling sequence of the commands:
//   get_managed_models(entry, models_dir)            task thread; hashes the file on that thread
//   verified_model_path(entry, models_dir)           task thread; before the inference server starts
//   install_managed_model(control, entry, id, ...)   task thread; blocks until the installation ends
//   cancel_managed_model(control, entry, id)         main thread; returns at once
//
// Thread-safety: the free functions share no state; `download_control` is thread-safe. Errors are
// `result` values carrying the exact message text; nothing throws across this border except
// std::bad_alloc.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "model/manager_types.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace velt::model_manager {

// ---- Catalogue ---------------------------------------------------------------------------------

// The one model of the product; URL and digest are fixed when the application is built.
const model_catalogue_entry& builtin_catalogue_entry();

// ---- Directories and files ---------------------------------------------------------------------

// `<local data dir>/models`; a failure to resolve the local data directory is passed on.
result<std::filesystem::path> models_directory(const result<std::filesystem::path>& local_data_dir);
std::filesystem::path model_path(const std::filesystem::path& models_dir, const model_catalogue_entry& entry);
std::filesystem::path partial_path(const std::filesystem::path& models_dir, const model_catalogue_entry& entry);

// ---- The record for the page -------------------------------------------------------------------

// Views into the catalogue entry it was made from; the entry must outlive the record.
struct managed_model {
    std::string_view id;
    std::string_view name;
    std::string_view file_name;
    std::string_view download_url;
    std::string_view expected_sha256;
    bool file_present = false;
    bool installed = false;
    std::optional<std::uint64_t> bytes_on_disk;
};

json::value to_json(const managed_model& model);
json::value to_json(const std::vector<managed_model>& models);

// Body of `get_managed_models`: always one record. Creates nothing.
result<std::vector<managed_model>> get_managed_models(const model_catalogue_entry& entry,
                                                     const result<std::filesystem::path>& models_dir);

// SHA-256 of a file as 64 lower-case hexadecimal digits, read on the calling thread through one
// buffer of k_hash_buffer_size bytes. Any failed read (an interrupted one included) ends it.
result<std::string> calculate_sha256(std::filesystem::path path);

// The model path when it names a regular file with the expected digest; the path is not resolved
// (a symbolic link stays the link's path).
result<std::filesystem::path> verified_model_path(const model_catalogue_entry& entry,
                                                  const result<std::filesystem::path>& models_dir);

// ---- Download slot -----------------------------------------------------------------------------

// The one slot that lets a single installation run at a time: empty (idle), holding a token
// (running) or holding a cancelled token (cancelling). Thread-safe; the lock is held only for a
// check and a change.
class download_control {
public:
    download_control() = default;
    download_control(const download_control&) = delete;
    download_control& operator=(const download_control&) = delete;

    // Fills the empty slot with a fresh token; nullopt when an installation holds it.
    std::optional<std::stop_token> try_begin();
    // Cancels the running installation's token (it stays in the slot); false when none runs.
    bool cancel();
    bool is_running() const;

private:
    friend class download_guard;
    void end();  // empties the slot without cancelling the token

    mutable std::mutex m_mutex;
    std::optional<std::stop_source> m_source;
};

// Empties the slot when it goes out of scope, on every path (an exception included). Only the
// installation that filled the slot creates one.
class download_guard {
public:
    explicit download_guard(download_control& control) : m_control(control) {}
    ~download_guard() { m_control.end(); }
    download_guard(const download_guard&) = delete;
    download_guard& operator=(const download_guard&) = delete;

private:
    download_control& m_control;
};

// ---- Installation ------------------------------------------------------------------------------

// Body of `install_managed_model`. Blocks until the installation has ended; the last event is
// sent before the slot is emptied, and this returns after both.
status install_managed_model(download_control& control, const model_catalogue_entry& entry,
                             std::string_view model_id, const result<std::filesystem::path>& models_dir,
                             const progress_sink& emit, const download_options& options = {});

// Body of `cancel_managed_model`: true when a running installation was asked to stop.
result<bool> cancel_managed_model(download_control& control, const model_catalogue_entry& entry,
                                  std::string_view model_id);

}  // namespace velt::model_manager
