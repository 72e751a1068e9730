#include "shell/reply.hpp"

#include <utility>

#include "shell/main_queue.hpp"

namespace velt::shell {

ReplyChannel::ReplyChannel(MainQueue& main, ReplySink sink)
    : m_main(&main), m_sink(std::make_unique<ReplySink>(std::move(sink))) {}

ReplyChannel::~ReplyChannel() {
    if (m_sink) finish(ReplyOutcome{false, nullptr, std::string(kDroppedReplyText)});
}

ReplyChannel& ReplyChannel::operator=(ReplyChannel&& other) noexcept {
    if (this != &other) {
        if (m_sink) finish(ReplyOutcome{false, nullptr, std::string(kDroppedReplyText)});
        m_main = other.m_main;
        m_sink = std::move(other.m_sink);
    }
    return *this;
}

bool ReplyChannel::resolve(json::value value) { return finish(ReplyOutcome{true, std::move(value), {}}); }

bool ReplyChannel::reject(std::string text) { return finish(ReplyOutcome{false, nullptr, std::move(text)}); }

bool ReplyChannel::finish(ReplyOutcome outcome) {
    if (!m_sink) return false;
    std::unique_ptr<ReplySink> sink = std::move(m_sink);
    if (!*sink) return true;
    if (m_main->on_main_thread()) {
        (*sink)(std::move(outcome));
        return true;
    }
    // std::function needs a copyable closure: share the one-shot state.
    auto shared = std::make_shared<std::pair<ReplySink, ReplyOutcome>>(std::move(*sink), std::move(outcome));
    m_main->post([shared] { shared->first(std::move(shared->second)); });
    return true;
}

}  // namespace velt::shell
