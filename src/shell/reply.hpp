#pragma once
// The reply channel of one command call: answered exactly once, with one JSON value or with one
// rejection text.
//
// Move-only. `resolve` / `reject` may be called from any thread; on the main thread the answer is
// delivered at once, from another thread it is posted to the MainQueue and delivered in FIFO order
// with the events. A channel destroyed unanswered rejects with `kDroppedReplyText`, so no page
// promise is ever left pending. A second answer is ignored (and reported by the return value).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace velt::shell {

class MainQueue;

inline constexpr std::string_view kDroppedReplyText = "command ended without a reply";

struct ReplyOutcome {
    bool ok = false;
    json::value value;   // when ok
    std::string error;   // when !ok
};

// Called once, on the main thread, with the outcome.
using ReplySink = std::function<void(ReplyOutcome)>;

class ReplyChannel {
public:
    ReplyChannel() = default;  // an empty channel: answers go nowhere
    ReplyChannel(MainQueue& main, ReplySink sink);
    ~ReplyChannel();
    ReplyChannel(ReplyChannel&&) noexcept = default;
    ReplyChannel& operator=(ReplyChannel&& other) noexcept;
    ReplyChannel(const ReplyChannel&) = delete;
    ReplyChannel& operator=(const ReplyChannel&) = delete;

    bool resolve(json::value value);
    bool reject(std::string text);
    bool answered() const noexcept { return !m_sink; }

private:
    bool finish(ReplyOutcome outcome);

    MainQueue* m_main = nullptr;
    std::unique_ptr<ReplySink> m_sink;
};

}  // namespace velt::shell
