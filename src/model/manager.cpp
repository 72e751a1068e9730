/*
 * Finds where the managed model lives, reports its state to the page, checks it by SHA-256 and
 * runs its installation under the single download slot. Every path comes from the models directory
 * and the entry's file name. A model counts as installed only when the regular file at that path
 * hashes to the entry's expected digest, so listing, verifying and installing each rehash the
 * whole file on the calling thread. Installation takes the slot with try_begin and holds it with a
 * download_guard for the whole call. It reuses a file that already matches; otherwise it calls
 * download_model_file, and when that fails it removes the partial file and sends one final event.
 */
#include "model/manager.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "model/download.hpp"
#include "support/files.hpp"
#include "support/sha256.hpp"

namespace velt::model_manager {

namespace fs = std::filesystem;

namespace {

// Runs at compile time through the static_assert below, so a badly formed build-time digest stops
// the build. Upper-case digits are rejected because digests are later compared as plain strings.
constexpr bool is_lower_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

static_assert(is_lower_hex_digest(VELT_MODEL_SHA256),
              "VELT_MODEL_SHA256 must be 64 lower-case hexadecimal digits");

constexpr std::string_view k_not_in_catalogue = "Modello non presente nel catalogo";
constexpr std::string_view k_already_running = "Un download è già in corso";
constexpr std::string_view k_not_installed = "Modello non installato";
constexpr std::string_view k_bad_checksum = "Modello GGUF non valido: checksum errato";
constexpr std::string_view k_unreadable_model = "Impossibile leggere il modello locale";

// stat(2), following symbolic links. Only ENOENT means "not found".
struct file_state {
    int error = 0;  // errno of a failed stat, 0 on success
    struct stat info {};
    bool regular() const { return error == 0 && S_ISREG(info.st_mode); }
};

// After a failed stat the info field is not meaningful, so callers test error or regular() before
// reading it.
file_state stat_path(const fs::path& path) {
    file_state state;
    if (::stat(path.c_str(), &state.info) != 0) state.error = errno;
    return state;
}

}  // namespace

// A function-local static is built once, on first use. The reference stays valid for the whole
// program, which managed_model's string views rely on.
const model_catalogue_entry& builtin_catalogue_entry() {
    static const model_catalogue_entry entry{
        "qwen3-4b-instruct-2507",
        "Qwen3 4B Instruct 2507",
        "Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf",
        VELT_MODEL_DOWNLOAD_URL,
        VELT_MODEL_SHA256,
    };
    return entry;
}

result<fs::path> models_directory(const result<fs::path>& local_data_dir) {
    if (!local_data_dir) return local_data_dir.error();
    return *local_data_dir / "models";
}

fs::path model_path(const fs::path& models_dir, const model_catalogue_entry& entry) {
    return models_dir / entry.file_name;
}

// For example, model.gguf gives model.gguf.part in the same directory.
fs::path partial_path(const fs::path& models_dir, const model_catalogue_entry& entry) {
    return models_dir / (entry.file_name + ".part");
}

json::value to_json(const managed_model& model) {
    json::value out = json::value::object();
    out["id"] = model.id;
    out["name"] = model.name;
    out["fileName"] = model.file_name;
    out["downloadUrl"] = model.download_url;
    out["expectedSha256"] = model.expected_sha256;
    out["filePresent"] = model.file_present;
    out["installed"] = model.installed;
    out["bytesOnDisk"] = model.bytes_on_disk ? json::value(*model.bytes_on_disk) : json::value(nullptr);
    return out;
}

json::value to_json(const std::vector<managed_model>& models) {
    json::value out = json::value::array();
    for (const auto& model : models) out.push_back(to_json(model));
    return out;
}

result<std::vector<managed_model>> get_managed_models(const model_catalogue_entry& entry,
                                                     const result<fs::path>& models_dir) {
    if (!models_dir) return models_dir.error();
    const fs::path path = model_path(*models_dir, entry);

    managed_model model{entry.id,    entry.name, entry.file_name, entry.download_url,
                       entry.expected_sha256, false,  false,          std::nullopt};
    file_state state = stat_path(path);
    // Any stat failure other than ENOENT is reported. A missing file or a non-regular one, such as
    // a directory, still gives one record with both flags false and bytes_on_disk null.
    if (state.error != 0 && state.error != ENOENT) return wrap(k_unreadable_model, os_error(state.error));
    if (state.regular()) {
        model.file_present = true;
        model.bytes_on_disk = static_cast<std::uint64_t>(state.info.st_size);
        // The size comes from stat and the digest from a full read. A present file with the wrong
        // digest reports file_present true and installed false.
        auto digest = calculate_sha256(path);
        if (!digest) return digest.error();
        model.installed = *digest == entry.expected_sha256;
    }
    return std::vector<managed_model>{model};
}

result<std::string> calculate_sha256(fs::path path) {
    auto file = files::open(path, O_RDONLY);
    if (!file) return file.error();

    std::vector<unsigned char> buffer(k_hash_buffer_size, 0);
    sha256::hasher hasher;
    for (;;) {
        ssize_t n = ::read(file->get(), buffer.data(), buffer.size());
        // This is the first cut-off of the loop.
        if (n < 0) return os_error(errno);  // EINTR included: no retry
        // A zero-byte read is end of file, so an empty file yields the digest of no bytes.
        if (n == 0) break;
        hasher.update(buffer.data(), static_cast<std::size_t>(n));
    }
    return hasher.finish_hex();
}

result<fs::path> verified_model_path(const model_catalogue_entry& entry, const result<fs::path>& models_dir) {
    if (!models_dir) return models_dir.error();
    fs::path path = model_path(*models_dir, entry);
    // A missing path and a non-regular one give the same message. Unlike get_managed_models, other
    // stat errors are not told apart here.
    if (!stat_path(path).regular()) return fail(std::string(k_not_installed));
    auto digest = calculate_sha256(path);
    if (!digest) return digest.error();
    if (*digest != entry.expected_sha256) return fail(std::string(k_bad_checksum));
    return path;
}

// ---- Download slot -----------------------------------------------------------------------------

std::optional<std::stop_token> download_control::try_begin() {
    // Any present stop_source, cancelled or not, means the slot is taken. emplace makes a fresh
    // source, so an earlier run's cancelled token never reaches the new run.
    std::lock_guard lock(m_mutex);
    if (m_source) return std::nullopt;
    m_source.emplace();
    return m_source->get_token();
}

bool download_control::cancel() {
    std::lock_guard lock(m_mutex);
    if (!m_source) return false;
    // The source stays in the slot, so try_begin keeps refusing while the cancelled installation
    // winds down. Only end(), called by download_guard, frees the slot.
    m_source->request_stop();
    return true;
}

bool download_control::is_running() const {
    std::lock_guard lock(m_mutex);
    return m_source.has_value();
}

void download_control::end() {
    std::lock_guard lock(m_mutex);
    m_source.reset();
}

// ---- Installation ------------------------------------------------------------------------------

namespace {

// Steps after the slot was taken: directory, present file, download. The guard of the caller
// empties the slot after this returns.
status install_with_slot(std::stop_token token, const model_catalogue_entry& entry,
                         const result<fs::path>& models_dir, const progress_sink& emit,
                         const download_options& options) {
    if (!models_dir) return models_dir.error();
    std::error_code ec;
    // create_directories also succeeds when the directory already exists. Any other error is
    // passed on as its value.
    fs::create_directories(*models_dir, ec);
    if (ec) return os_error(ec.value());

    const fs::path model_file = model_path(*models_dir, entry);
    const fs::path partial = partial_path(*models_dir, entry);

    // A matching existing file ends the installation with no download. A wrong digest or a
    // non-regular file falls through to the download.
    if (stat_path(model_file).regular()) {
        emit_progress(emit, entry, download_phase::verifying, 0, std::nullopt);
        auto digest = calculate_sha256(model_file);
        if (!digest) return digest.error();
        if (*digest == entry.expected_sha256) {
            emit_progress(emit, entry, download_phase::installed, 0, std::nullopt);
            return {};
        }
    }

    status downloaded = download_model_file(token, *models_dir, partial, emit, model_file, entry, options);
    if (downloaded) return {};

    ::unlink(partial.c_str());  // may not exist; every failure of the removal is ignored
    // The token is read after the failure, so a cancel that arrives during a transfer that fails
    // is reported as cancelled.
    download_phase last = token.stop_requested() ? download_phase::cancelled : download_phase::error;
    emit_progress(emit, entry, last, 0, std::nullopt);
    return downloaded;
}

}  // namespace

status install_managed_model(download_control& control, const model_catalogue_entry& entry,
                             std::string_view model_id, const result<fs::path>& models_dir,
                             const progress_sink& emit, const download_options& options) {
    // The id is checked before the slot is touched, so an unknown id never disturbs a running
    // installation.
    if (model_id != entry.id) return fail(std::string(k_not_in_catalogue));
    std::optional<std::stop_token> token = control.try_begin();
    if (!token) return fail(std::string(k_already_running));
    // The guard is created right after the slot is taken. Its destructor therefore empties the
    // slot only after install_with_slot has sent its last event, whether the call returns or
    // throws.
    download_guard guard(control);
    return install_with_slot(*token, entry, models_dir, emit, options);
}

result<bool> cancel_managed_model(download_control& control, const model_catalogue_entry& entry,
                                  std::string_view model_id) {
    if (model_id != entry.id) return fail(std::string(k_not_in_catalogue));
    // The same id check applies here. When nothing runs, the result is false, not a failure.
    return control.cancel();
}

}  // namespace velt::model_manager
