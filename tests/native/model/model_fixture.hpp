#pragma once
// Shared pieces of the model tests: a test catalogue entry, an event recorder and a thread-local
// switch that makes file modes apply to root as well.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "model/manager.hpp"
#include "support/temp_dir.hpp"

namespace velt::model_manager::testing {

namespace fs = std::filesystem;

using test::temp_dir;

void write_file(const fs::path& path, const std::string& bytes);
std::string read_file(const fs::path& path);

// Deterministic, not very compressible bytes.
std::string make_body(std::size_t size, unsigned seed = 1);

model_catalogue_entry test_entry(std::string url, std::string expected_sha256);

// Collects the "model-download-progress" payloads with their arrival time and whether the slot
// was still taken when each was sent.
class event_recorder {
public:
    explicit event_recorder(const download_control& control) : m_control(control) {}
    progress_sink sink();

    // "phase(downloaded,total)" per event, e.g. "downloading(0,null)".
    std::vector<std::string> summary() const;
    std::vector<json::value> payloads() const;
    std::vector<std::chrono::steady_clock::time_point> times() const;
    std::vector<bool> slot_taken() const;
    std::size_t size() const;

private:
    const download_control& m_control;
    mutable std::mutex m_mutex;
    std::vector<json::value> m_payloads;
    std::vector<std::chrono::steady_clock::time_point> m_times;
    std::vector<bool> m_slot_taken;
};

// Removes CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from the calling thread's effective set for
// its lifetime, so a mode-000 file is unreadable even when the tests run as root.
class file_modes_apply {
public:
    file_modes_apply();
    ~file_modes_apply();
    file_modes_apply(const file_modes_apply&) = delete;
    file_modes_apply& operator=(const file_modes_apply&) = delete;
    bool ok() const { return m_ok; }

private:
    bool m_ok = false;
    bool m_changed = false;
    unsigned m_saved[2][3] = {};
};

}  // namespace velt::model_manager::testing
