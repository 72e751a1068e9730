#include "shell/tasks.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace velt::shell {

void run_guarded(reply_channel& reply, const std::function<void(reply_channel&)>& fn) {
    try {
        fn(reply);
    } catch (const std::exception& e) {
        reply.reject(e.what());
    } catch (...) {
        reply.reject("command failed with an unknown exception");
    }
}

std::size_t default_task_workers() {
    return std::max<std::size_t>(k_min_task_workers, std::thread::hardware_concurrency());
}

task_runner::task_runner(std::size_t workers) : m_max_workers(std::max<std::size_t>(1, workers)) {}

task_runner::~task_runner() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        workers.swap(m_workers);
    }
    m_queued.notify_all();
    for (auto& worker : workers) worker.join();
    // Dedicated tasks still refer to this runner when they finish.
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [&] { return m_live == 0; });
}

void task_runner::spawn(reply_channel reply, body fn) {
    std::unique_lock lock(m_mutex);
    m_queue.push_back(job{std::move(reply), std::move(fn)});
    ++m_live;
    // A new worker only when the idle ones (woken or not yet) cannot take every queued job.
    if (m_queue.size() <= m_waiting || m_workers.size() >= m_max_workers) {
        lock.unlock();
        m_queued.notify_one();
        return;
    }
    try {
        m_workers.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
        if (!m_workers.empty()) return;  // a running worker takes it in turn
        job refused = std::move(m_queue.back());
        m_queue.pop_back();
        --m_live;
        lock.unlock();
        refused.reply.reject(e.code().message());
    }
}

void task_runner::work() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        ++m_waiting;
        m_queued.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
        --m_waiting;
        if (m_queue.empty()) return;  // stopping, and nothing is left to run
        job next = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        run_guarded(next.reply, next.fn);
        // The reply is answered (or dropped) before the task counts as done.
        next = job{};
        finished();
        lock.lock();
    }
}

void task_runner::spawn_dedicated(reply_channel reply, body fn) {
    auto work = std::make_unique<job>(job{std::move(reply), std::move(fn)});
    {
        std::lock_guard lock(m_mutex);
        ++m_live;
    }
    job* raw = work.get();
    try {
        std::thread([this, raw] {
            std::unique_ptr<job> owned(raw);
            run_guarded(owned->reply, owned->fn);
            owned.reset();  // the reply is answered (or dropped) before the task counts as done
            finished();
        }).detach();
        work.release();
    } catch (const std::system_error& e) {
        finished();
        work->reply.reject(e.code().message());
    }
}

void task_runner::finished() {
    std::lock_guard lock(m_mutex);
    --m_live;
    if (m_live == 0) m_idle.notify_all();
}

std::size_t task_runner::live() const {
    std::lock_guard lock(m_mutex);
    return m_live;
}

bool task_runner::wait_idle(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    return m_idle.wait_for(lock, limit, [&] { return m_live == 0; });
}

std::size_t task_runner::workers() const {
    std::lock_guard lock(m_mutex);
    return m_workers.size();
}

}  // namespace velt::shell
