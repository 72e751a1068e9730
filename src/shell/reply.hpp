#pragma once
// The reply channel of one command call: answered exactly once, with one JSON value or with one
// rejection text.
//
// Move-only. `resolve` / `reject` may be called from any thread; on the main thread the answer is
// delivered at once, from another thread it is posted to the main_queue and delivered in FIFO order
// with the events. A channel destroyed unanswered rejects with `k_dropped_reply_text`, so no page
// promise is ever left pending. A second answer is ignored (and reported by the return value).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace velt::shell {

class main_queue;

inline constexpr std::string_view k_dropped_reply_text = "command ended without a reply";

struct reply_outcome {
    bool ok = false;
    json::value value;   // when ok
    std::string error;   // when !ok
};

// Called once, on the main thread, with the outcome.
using reply_sink = std::function<void(reply_outcome)>;

class reply_channel {
public:
    reply_channel() = default;  // an empty channel: answers go nowhere
    reply_channel(main_queue& main, reply_sink sink);
    ~reply_channel();
    reply_channel(reply_channel&&) noexcept = default;
    reply_channel& operator=(reply_channel&& other) noexcept;
    reply_channel(const reply_channel&) = delete;
    reply_channel& operator=(const reply_channel&) = delete;

    bool resolve(json::value value);
    bool reject(std::string text);
    bool answered() const noexcept { return !m_sink; }

private:
    bool finish(reply_outcome outcome);

    main_queue* m_main = nullptr;
    std::unique_ptr<reply_sink> m_sink;
};

}  // namespace velt::shell
