#pragma once
// The one first-in-first-out queue from any thread to the main thread.
//
// Replies and events of every thread go through here, so an event posted before a reply from the
// same thread reaches the page first. `post` is thread-safe. `drain` runs on the main thread only:
// the platform calls it from its loop after the waker fired; headless tests call `pump` instead.
//
// The waker is called (from the posting thread) each time the queue turns non-empty; the platform
// installs one that schedules `drain` on its loop (g_main_context_invoke is thread-safe).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace velt::shell {

class main_queue {
public:
    using job = std::function<void()>;

    // The constructing thread is the main thread until `bind_to_current_thread` says otherwise.
    main_queue();

    void bind_to_current_thread();
    bool on_main_thread() const;

    // Thread-safe. Set once by the platform before the loop runs.
    void set_waker(std::function<void()> waker);

    // Thread-safe: appends `fn`; the main thread runs it at its next drain.
    void post(job fn);

    // Main thread: runs every job queued so far, in order. Returns the number run.
    std::size_t drain();

    // Main thread (tests): waits up to `limit` for at least one job, then drains.
    std::size_t pump(std::chrono::milliseconds limit);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<job> m_jobs;
    std::function<void()> m_waker;
    std::thread::id m_main;
};

}  // namespace velt::shell
