#include "shell/main_queue.hpp"

#include <utility>

namespace velt::shell {

MainQueue::MainQueue() : m_main(std::this_thread::get_id()) {}

void MainQueue::bind_to_current_thread() {
    std::lock_guard lock(m_mutex);
    m_main = std::this_thread::get_id();
}

bool MainQueue::on_main_thread() const {
    std::lock_guard lock(m_mutex);
    return m_main == std::this_thread::get_id();
}

void MainQueue::set_waker(std::function<void()> waker) {
    std::lock_guard lock(m_mutex);
    m_waker = std::move(waker);
}

void MainQueue::post(job fn) {
    std::function<void()> wake;
    {
        std::lock_guard lock(m_mutex);
        const bool was_empty = m_jobs.empty();
        m_jobs.push_back(std::move(fn));
        if (was_empty) wake = m_waker;
    }
    m_posted.notify_all();
    if (wake) wake();
}

std::size_t MainQueue::drain() {
    std::deque<job> batch;
    {
        std::lock_guard lock(m_mutex);
        batch.swap(m_jobs);
    }
    for (auto& fn : batch) fn();
    return batch.size();
}

std::size_t MainQueue::pump(std::chrono::milliseconds limit) {
    {
        std::unique_lock lock(m_mutex);
        m_posted.wait_for(lock, limit, [&] { return !m_jobs.empty(); });
    }
    return drain();
}

}  // namespace velt::shell
