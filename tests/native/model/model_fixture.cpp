/*
 * Test helpers for the model code: file read and write, deterministic pseudo-random bytes, a fixed
 * catalogue entry, a thread-safe recorder of progress payloads, and a scope guard that drops two
 * file-permission capabilities from the calling thread. The recorder's sink appends to three
 * parallel vectors under one mutex, so index i of payloads, times and slot_taken always refers to
 * the same event. Its getters return copies taken under that mutex, so a test can read them while
 * a download thread is still sending. file_modes_apply saves the thread's capability sets when it
 * is built and restores them when it is destroyed, but only if it changed them.
 */
#include "model_fixture.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velt::model_manager::testing {

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// If the file cannot be opened, nothing is inserted and the result is an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string make_body(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    // Each byte is the low 8 bits of the state after one xorshift step, so the same size and seed
    // always give the same bytes.
    std::uint32_t x = 2463534242u ^ seed;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    return out;
}

model_catalogue_entry test_entry(std::string url, std::string expected_sha256) {
    return {"test-model-1", "Test Model 1", "test-model.gguf", std::move(url), std::move(expected_sha256)};
}

progress_sink event_recorder::sink() {
    // The lambda captures this, so the recorder must outlive every copy of the sink.
    return [this](const json::value& payload) {
        // The running state is read before the lock is taken, so it records the control as it was
        // when this event was sent.
        bool taken = m_control.is_running();
        std::lock_guard lock(m_mutex);
        m_payloads.push_back(payload);
        m_times.push_back(std::chrono::steady_clock::now());
        m_slot_taken.push_back(taken);
    };
}

std::vector<std::string> event_recorder::summary() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& p : m_payloads) {
        // For phase downloading, 42 bytes and no total, this gives "downloading(42,null)".
        out.push_back(p["phase"].get<std::string>() + "(" + p["downloadedBytes"].dump() + "," +
                      p["totalBytes"].dump() + ")");
    }
    return out;
}

std::vector<json::value> event_recorder::payloads() const {
    std::lock_guard lock(m_mutex);
    return m_payloads;
}

std::vector<std::chrono::steady_clock::time_point> event_recorder::times() const {
    std::lock_guard lock(m_mutex);
    return m_times;
}

std::vector<bool> event_recorder::slot_taken() const {
    std::lock_guard lock(m_mutex);
    return m_slot_taken;
}

std::size_t event_recorder::size() const {
    std::lock_guard lock(m_mutex);
    return m_payloads.size();
}

namespace {

// Both capabilities are below 32, so they sit in data[0], which holds the low word of each set.
constexpr unsigned k_overrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

bool get_caps(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
}

bool set_caps(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};  // pid 0: this thread only
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

// If capget fails, m_ok stays false and nothing is changed. The three sets of both words are saved
// for the destructor.
file_modes_apply::file_modes_apply() {
    __user_cap_data_struct data[2]{};
    if (!get_caps(data)) return;
    for (int i = 0; i < 2; ++i) {
        m_saved[i][0] = data[i].effective;
        m_saved[i][1] = data[i].permitted;
        m_saved[i][2] = data[i].inheritable;
    }
    if ((data[0].effective & k_overrides) == 0) {
        m_ok = true;  // modes already apply
        return;
    }
    // Only the effective set is narrowed and permitted stays unchanged, which lets the destructor
    // raise these bits again.
    data[0].effective &= ~k_overrides;
    m_ok = m_changed = set_caps(data);
}

file_modes_apply::~file_modes_apply() {
    // Nothing is restored when the constructor found the bits already clear or could not clear
    // them.
    if (!m_changed) return;
    __user_cap_data_struct data[2]{};
    for (int i = 0; i < 2; ++i) {
        data[i].effective = m_saved[i][0];
        data[i].permitted = m_saved[i][1];
        data[i].inheritable = m_saved[i][2];
    }
    set_caps(data);
}

}  // namespace velt::model_manager::testing
