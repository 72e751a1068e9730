#pragma once
// Headless applications for the shell's tests: the real builder and dispatcher, no toolkit. The
// test thread is the main thread; it pumps the main_queue to receive answers posted by tasks.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/reply.hpp"
#include "support/json.hpp"

namespace velt::shell::testing {

// An application that lives to the end of the test program (as the real one lives to the end of the
// process). `plugins` are set up in order.
application& make_app(bool automation = false, std::vector<plugin_spec> plugins = {});

// Records the answers of one call.
struct recorder {
    std::vector<reply_outcome> answers;
    reply_channel channel(application& app);
    // Pumps the app's queue until an answer arrived or `limit` passed.
    const reply_outcome* wait(application& app, std::chrono::milliseconds limit = std::chrono::seconds(60));
};

// Records the outcomes of reply channels as lines "<tag> ok <compact JSON>" or "<tag> error <text>".
struct reply_log {
    std::vector<std::string> lines;
    reply_sink sink(std::string tag) {
        return [this, tag](reply_outcome o) {
            lines.push_back(tag + (o.ok ? " ok " + json::to_compact(o.value) : " error " + o.error));
        };
    }
};

// Sends one bridge message (trusted unless said otherwise) and waits for its answer.
reply_outcome call(application& app, const std::string& message, bool trusted = true);
reply_outcome call(application& app, const std::string& cmd, const json::value& args);

}  // namespace velt::shell::testing
