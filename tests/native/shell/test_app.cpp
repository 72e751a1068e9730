/*
 * Builds applications without a window using the app's shared state, any given plugins and the
 * command dispatcher, and drives bridge calls against them. call hands one message to
 * handle_bridge_message, then pumps the main queue until its recorder holds an answer. It then
 * waits for both task runners to go idle and drains the queue, so a second, late answer would
 * still be counted.
 */
#include "test_app.hpp"

#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "app/run.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"

namespace velt::shell::testing {

application& make_app(bool automation, std::vector<plugin_spec> plugins) {
    // The pointers go into a vector that is never freed, so every application made here stays
    // reachable until the program exits.
    static auto* apps = new std::vector<application*>;  // never freed: reachable to the end, like the real application
    app_builder builder;
    velt::app::register_shared_state(builder);
    for (auto& p : plugins) builder.plugin(std::move(p));
    builder.invoke_handler(velt::commands::dispatch_command).automation(automation);
    auto context = build_context(assets::embedded());
    EXPECT_TRUE(context.ok());
    auto app = builder.build(std::move(*context), nullptr);
    // The build message is read only when the build failed.
    EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.message());
    apps->push_back(*app);
    return **app;
}

reply_channel recorder::channel(application& app) {
    return reply_channel(app.main(), [this](reply_outcome o) { answers.push_back(std::move(o)); });
}

const reply_outcome* recorder::wait(application& app, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (answers.empty() && std::chrono::steady_clock::now() < end) app.main().pump(std::chrono::milliseconds(20));
    return answers.empty() ? nullptr : &answers.front();
}

reply_outcome call(application& app, const std::string& message, bool trusted) {
    recorder r;
    handle_bridge_message(app, message, trusted, r.channel(app));
    const reply_outcome* answer = r.wait(app);
    EXPECT_NE(answer, nullptr) << "no answer to " << message;
    EXPECT_TRUE(app.tasks().wait_idle(std::chrono::seconds(60)));
    EXPECT_TRUE(app.bridge_tasks().wait_idle(std::chrono::seconds(60)));
    app.main().drain();
    // Exactly one answer is allowed; extra answers that arrived during the drain fail the test.
    EXPECT_EQ(r.answers.size(), 1u) << message;
    // When nothing arrived, a default outcome is returned so the caller still gets a value.
    return answer ? *answer : reply_outcome{};
}

reply_outcome call(application& app, const std::string& cmd, const json::value& args) {
    json::value message = json::value::object();
    message["cmd"] = cmd;
    message["args"] = args;
    return call(app, json::to_compact(message));
}

}  // namespace velt::shell::testing
