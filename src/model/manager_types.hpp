#pragma once
// The vocabulary the managed model shares with its download stage: the catalogue entry, the
// limits, the progress events and their sink, and the download options. The manager
// (model/manager.hpp) and the download (model/download.hpp) both build on it, and it on neither.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"

namespace velt::model_manager {

// ---- Catalogue ---------------------------------------------------------------------------------

struct model_catalogue_entry {
    std::string id;
    std::string name;
    std::string file_name;
    std::string download_url;
    std::string expected_sha256;  // 64 lower-case hexadecimal digits
};

// ---- Constants ---------------------------------------------------------------------------------

inline constexpr std::uint64_t k_size_limit = 3'000'000'000;
inline constexpr std::uint64_t k_free_space_threshold = k_size_limit + 536'870'912;  // 3,536,870,912
inline constexpr std::uint64_t k_gib = 1'073'741'824;
inline constexpr long k_connect_timeout_seconds = 30;
inline constexpr long k_max_redirects = 10;
// A transfer that receives no byte for this long is given up (libcurl's low-speed limit: less than
// one byte a second over this many seconds).
inline constexpr long k_stall_limit_seconds = 60;
inline constexpr std::size_t k_hash_buffer_size = 131'072;
inline constexpr const char* k_progress_event = "model-download-progress";

// ---- Progress events ---------------------------------------------------------------------------

enum class download_phase { downloading, verifying, installed, error, cancelled };
std::string_view phase_text(download_phase phase);

struct download_progress {
    std::string model_id;
    download_phase phase = download_phase::downloading;
    std::uint64_t downloaded_bytes = 0;
    std::optional<std::uint64_t> total_bytes;
};

json::value to_json(const download_progress& progress);

// Sends one "model-download-progress" payload to every listener. Called on the installing thread,
// and during a transfer on the thread that writes the body; calls never overlap and come in the
// order of the events.
using progress_sink = std::function<void(const json::value& payload)>;

// Builds the payload with a copy of the entry's id and hands it to `emit`; a failure of the sink
// (an exception) is ignored.
void emit_progress(const progress_sink& emit, const model_catalogue_entry& entry, download_phase phase,
                   std::uint64_t downloaded, std::optional<std::uint64_t> total);

// ---- Download options --------------------------------------------------------------------------

// Free bytes available to the process on the volume holding a directory; fails with the I/O
// error's text.
using free_space_query = std::function<result<std::uint64_t>(const std::filesystem::path& directory)>;
result<std::uint64_t> available_space(const std::filesystem::path& directory);

struct download_options {
    // Certificate authorities trusted for the download; unset: the system's store. There is no
    // setting that turns verification off.
    std::optional<std::filesystem::path> ca_file;
    free_space_query free_space = available_space;
    std::uint64_t size_limit = k_size_limit;  // running limit on the received body
    long stall_limit_seconds = k_stall_limit_seconds;
};

}  // namespace velt::model_manager
