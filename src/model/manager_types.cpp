/*
 * Turns progress events into the JSON payload sent to the page, and measures free disk space for
 * the download options. emit_progress builds a download_progress from the entry and passes it to
 * the sink. available_space is the default free_space query of download_options.
 */
#include "model/manager_types.hpp"

#include <cerrno>
#include <sys/statvfs.h>

namespace velt::model_manager {

// ---- Progress events ---------------------------------------------------------------------------

std::string_view phase_text(download_phase phase) {
    switch (phase) {
        case download_phase::downloading: return "downloading";
        case download_phase::verifying: return "verifying";
        case download_phase::installed: return "installed";
        case download_phase::error: return "error";
        case download_phase::cancelled: return "cancelled";
    }
    // This is reached only for a value outside the enumerators. It maps to error, so the page
    // never gets an unknown phase.
    return "error";
}

json::value to_json(const download_progress& progress) {
    json::value out = json::value::object();
    out["modelId"] = progress.model_id;
    out["phase"] = phase_text(progress.phase);
    out["downloadedBytes"] = progress.downloaded_bytes;
    out["totalBytes"] = progress.total_bytes ? json::value(*progress.total_bytes) : json::value(nullptr);
    return out;
}

void emit_progress(const progress_sink& emit, const model_catalogue_entry& entry, download_phase phase,
                   std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    // An empty sink means no listener, and the event is dropped.
    if (!emit) return;
    try {
        emit(to_json(download_progress{entry.id, phase, downloaded, total}));
    } catch (...) {
        // A failure to emit changes nothing.
    }
}

// ---- Download options --------------------------------------------------------------------------

result<std::uint64_t> available_space(const std::filesystem::path& directory) {
    struct statvfs info {};
    if (::statvfs(directory.c_str(), &info) != 0) return os_error(errno);
    // f_bavail counts blocks free to unprivileged processes, in units of f_frsize. Both are
    // widened before multiplying; for example, 1,000,000 blocks of 4096 bytes give 4,096,000,000.
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

}  // namespace velt::model_manager
