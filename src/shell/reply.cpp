#include "shell/reply.hpp"

#include <utility>

#include "shell/main_queue.hpp"

namespace velt::shell {

reply_channel::reply_channel(main_queue& main, reply_sink sink)
    : m_main(&main), m_sink(std::make_unique<reply_sink>(std::move(sink))) {}

reply_channel::~reply_channel() {
    if (m_sink) finish(reply_outcome{false, nullptr, std::string(k_dropped_reply_text)});
}

reply_channel& reply_channel::operator=(reply_channel&& other) noexcept {
    if (this != &other) {
        if (m_sink) finish(reply_outcome{false, nullptr, std::string(k_dropped_reply_text)});
        m_main = other.m_main;
        m_sink = std::move(other.m_sink);
    }
    return *this;
}

bool reply_channel::resolve(json::value value) { return finish(reply_outcome{true, std::move(value), {}}); }

bool reply_channel::reject(std::string text) { return finish(reply_outcome{false, nullptr, std::move(text)}); }

bool reply_channel::finish(reply_outcome outcome) {
    if (!m_sink) return false;
    std::unique_ptr<reply_sink> sink = std::move(m_sink);
    if (!*sink) return true;
    if (m_main->on_main_thread()) {
        (*sink)(std::move(outcome));
        return true;
    }
    // std::function needs a copyable closure: share the one-shot state, moved into the job so that
    // the queue holds its only reference. The sink may hold platform objects that are released on
    // the main thread only: it goes when the main thread has run the job, never on this thread.
    auto shared = std::make_shared<std::pair<reply_sink, reply_outcome>>(std::move(*sink), std::move(outcome));
    m_main->post([shared = std::move(shared)] { shared->first(std::move(shared->second)); });
    return true;
}

}  // namespace velt::shell
