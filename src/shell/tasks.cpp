#include "shell/tasks.hpp"

#include <exception>
#include <memory>
#include <system_error>
#include <thread>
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

void task_runner::spawn(reply_channel reply, body fn) {
    struct job {
        reply_channel reply;
        body fn;
    };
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

}  // namespace velt::shell
