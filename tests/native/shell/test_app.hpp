#pragma once
// Headless applications for the shell's tests: the real builder and dispatcher, no toolkit. The
// test thread is the main thread; it pumps the MainQueue to receive answers posted by tasks.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "support/json.hpp"

namespace velt::shell::testing {

// An App that lives to the end of the test program (as the real one lives to the end of the
// process). `plugins` are set up in order.
App& make_app(bool automation = false, std::vector<Plugin> plugins = {});

// Records the answers of one call.
struct Recorder {
    std::vector<ReplyOutcome> answers;
    ReplyChannel channel(App& app);
    // Pumps the app's queue until an answer arrived or `limit` passed.
    const ReplyOutcome* wait(App& app, std::chrono::milliseconds limit = std::chrono::seconds(60));
};

// Sends one bridge message (trusted unless said otherwise) and waits for its answer.
ReplyOutcome call(App& app, const std::string& message, bool trusted = true);
ReplyOutcome call(App& app, const std::string& cmd, const json::value& args);

}  // namespace velt::shell::testing
