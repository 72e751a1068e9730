#pragma once
// The task runtime of the command tasks: one detached std::thread per task, never awaited,
// cancelled or limited.
//
// `spawn` moves the call's reply channel and body into the new thread. An exception escaping the
// body is caught at the task boundary and becomes the call's rejection (its what() text); a body
// that returns without answering leaves the channel to reject on destruction. When the thread
// cannot be created the call is rejected with the system's text. Thread-safe.
//
// The live-task count lets tests wait until every task has finished.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/reply.hpp"

namespace velt::shell {

class task_runner {
public:
    using body = std::function<void(reply_channel&)>;

    void spawn(reply_channel reply, body fn);

    std::size_t live() const;
    // Waits until no task runs or `limit` passed; true when idle.
    bool wait_idle(std::chrono::milliseconds limit) const;

private:
    void finished();

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_idle;
    std::size_t m_live = 0;
};

// Runs `fn(reply)` and turns an escaping exception into the rejection of `reply`.
void run_guarded(reply_channel& reply, const std::function<void(reply_channel&)>& fn);

// The text of a blocking job that did not come to an end of its own (it threw).
inline constexpr std::string_view k_join_failure_text = "the blocking job ended without a result";

// The blocking-work seam: with one thread per task the job runs on the calling task's own thread
// (the point is only that the main thread never blocks). `job` returns a result<T>; a job that
// throws yields k_join_failure_text.
template <class Job>
auto run_blocking(Job&& job) -> decltype(job()) {
    try {
        return job();
    } catch (...) {
        return fail(std::string(k_join_failure_text));
    }
}

}  // namespace velt::shell
