/*
 * Implements the cross-thread job queue: any thread appends jobs under one mutex, and the main
 * thread swaps the whole deque out and runs it unlocked, so jobs posted while a drain runs wait
 * for the next drain.
 */
#include "shell/main_queue.hpp"

#include <utility>

namespace velt::shell {

main_queue::main_queue() : m_main(std::this_thread::get_id()) {}

void main_queue::bind_to_current_thread() {
    std::lock_guard lock(m_mutex);
    m_main = std::this_thread::get_id();
}

bool main_queue::on_main_thread() const {
    std::lock_guard lock(m_mutex);
    return m_main == std::this_thread::get_id();
}

void main_queue::set_waker(std::function<void()> waker) {
    std::lock_guard lock(m_mutex);
    m_waker = std::move(waker);
}

void main_queue::post(job fn) {
    std::function<void()> wake;
    {
        std::lock_guard lock(m_mutex);
        const bool was_empty = m_jobs.empty();
        m_jobs.push_back(std::move(fn));
        // The waker fires only when the queue turns non-empty, so three posts before a drain
        // schedule one wake; it is called after the lock is released.
        if (was_empty) wake = m_waker;
    }
    m_posted.notify_all();
    if (wake) wake();
}

std::size_t main_queue::drain() {
    std::deque<job> batch;
    {
        std::lock_guard lock(m_mutex);
        batch.swap(m_jobs);
    }
    for (auto& fn : batch) fn();
    return batch.size();
}

std::size_t main_queue::pump(std::chrono::milliseconds limit) {
    {
        std::unique_lock lock(m_mutex);
        m_posted.wait_for(lock, limit, [&] { return !m_jobs.empty(); });
    }
    return drain();
}

}  // namespace velt::shell
