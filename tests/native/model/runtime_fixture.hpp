#pragma once
// Shared pieces of the runtime tests: a temporary directory with a model file, the stand-in's
// control file, a task runner whose threads the test joins, and a gate that holds a start.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "model/runtime.hpp"
#include "support/json.hpp"
#include "support/temp_dir.hpp"

namespace velt::test {

inline std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stand-in reads its control file from the environment variable once at its start; the
// variable is set once per test program and the file rewritten per test.
inline void write_control(const std::filesystem::path& file, const json::value& control) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << json::to_compact(control);
}

// Runs monitor tasks on threads the test joins before its runtime goes away.
class task_threads {
public:
    ~task_threads() { join(); }
    model_runtime::task_spawner spawner() {
        return [this](std::function<void()> task) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_threads.emplace_back(std::move(task));
        };
    }
    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            threads.swap(m_threads);
        }
        for (auto& t : threads) t.join();
    }

private:
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
};

// Holds whoever calls wait() until open() (or the end of the test).
class gate {
public:
    ~gate() { open(); }
    void wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_waiting = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    void wait_until_reached() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_waiting; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_waiting = false;
    bool m_open = false;
};

// Polls `ready` every 10 ms; false when `limit` passed first (a guard against hangs, not a
// speed check).
inline bool eventually(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Base of the tests that run the stand-in: one scratch directory per test program, the control
// variable set once (before any thread starts), a model file and an empty control per test.
class stand_in_test : public testing::Test {
protected:
    static void SetUpTestSuite() {
        static temp_dir dir;
        s_dir = &dir;
        ::setenv("VELT_STAND_IN_CONTROL", control_file().c_str(), 1);
    }

    void SetUp() override {
        m_model = s_dir->path() / "model.gguf";
        std::ofstream(m_model) << "GGUF";
        write_control(control_file(), json::value::object());
    }

    static std::filesystem::path control_file() { return s_dir->path() / "control.json"; }

    static inline temp_dir* s_dir = nullptr;
    std::filesystem::path m_model;
};

}  // namespace velt::test
