#pragma once
// The task runtime of the command tasks.
//
// Short tasks (the file and knowledge commands) run on a bounded pool of persistent worker
// threads, in the order they were spawned: a burst of reads reuses the same few threads instead
// of creating and tearing down one thread per call. Tasks that may block for minutes (a model
// download, the wait for the inference server, hashing a model file) run on a thread of their
// own (`spawn_dedicated`), so they never hold a worker that short reads wait for. A read may still
// block for as long as its file does (a share that stopped answering), so the application runs
// the bridge's own work (parsing long messages) on a runner of its own that no command body uses.
//
// Both move the call's reply channel and body into the task. An exception escaping the body is
// caught at the task boundary and becomes the call's rejection (its what() text); a body that
// returns without answering leaves the channel to reject on destruction. When no thread can run
// the task (none could be created) the call is rejected with the system's text. Thread-safe.
//
// The live-task count (queued and running) lets tests wait until every task has finished. The
// destructor lets every queued task run, then joins the workers and waits for dedicated tasks;
// the application itself never destroys its runner (the process ends with _exit).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/reply.hpp"

namespace velt::shell {

// The pool's bound: the machine's processor count, at least this many.
inline constexpr std::size_t k_min_task_workers = 4;
// The workers of the bridge's own runner: parses of long messages seldom overlap.
inline constexpr std::size_t k_bridge_task_workers = 2;

std::size_t default_task_workers();

class task_runner {
public:
    using body = std::function<void(reply_channel&)>;

    explicit task_runner(std::size_t workers = default_task_workers());
    ~task_runner();
    task_runner(const task_runner&) = delete;
    task_runner& operator=(const task_runner&) = delete;

    // Queues `fn` for the pool; a worker is started when none is idle and the bound allows it.
    void spawn(reply_channel reply, body fn);
    // Runs `fn` on a new thread of its own.
    void spawn_dedicated(reply_channel reply, body fn);

    std::size_t live() const;
    // Waits until no task is queued or runs, or `limit` passed; true when idle.
    bool wait_idle(std::chrono::milliseconds limit) const;
    // The pool's worker threads started so far (never more than the bound).
    std::size_t workers() const;

private:
    struct job {
        reply_channel reply;
        body fn;
    };

    void work();
    void finished();

    const std::size_t m_max_workers;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_idle;
    std::condition_variable m_queued;
    std::deque<job> m_queue;
    std::vector<std::thread> m_workers;
    std::size_t m_waiting = 0;  // workers waiting for a job
    std::size_t m_live = 0;     // queued, running or dedicated tasks
    bool m_stopping = false;
};

// Runs `fn(reply)` and turns an escaping exception into the rejection of `reply`.
void run_guarded(reply_channel& reply, const std::function<void(reply_channel&)>& fn);

// The text of a blocking job that did not come to an end of its own (it threw).
inline constexpr std::string_view k_join_failure_text = "the blocking job ended without a result";

// The blocking-work seam: the job runs on the calling task's own thread (the point is only that
// the main thread never blocks). `job` returns a result<T>; a job that throws yields
// k_join_failure_text.
template <class Job>
auto run_blocking(Job&& job) -> decltype(job()) {
    try {
        return job();
    } catch (...) {
        return fail(std::string(k_join_failure_text));
    }
}

}  // namespace velt::shell
