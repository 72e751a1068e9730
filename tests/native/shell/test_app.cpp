#include "test_app.hpp"

#include <gtest/gtest.h>

#include "lib.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"

namespace velt::shell::testing {

App& make_app(bool automation, std::vector<Plugin> plugins) {
    static auto* apps = new std::vector<App*>;  // never freed: reachable to the end, like the real App
    Builder builder;
    register_shared_state(builder);
    for (auto& p : plugins) builder.plugin(std::move(p));
    builder.invoke_handler(velt::dispatch_command).automation(automation);
    auto context = build_context(assets::embedded());
    EXPECT_TRUE(context.ok());
    auto app = builder.build(std::move(*context), nullptr);
    EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.message());
    apps->push_back(*app);
    return **app;
}

ReplyChannel Recorder::channel(App& app) {
    return ReplyChannel(app.main(), [this](ReplyOutcome o) { answers.push_back(std::move(o)); });
}

const ReplyOutcome* Recorder::wait(App& app, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (answers.empty() && std::chrono::steady_clock::now() < end) app.main().pump(std::chrono::milliseconds(20));
    return answers.empty() ? nullptr : &answers.front();
}

ReplyOutcome call(App& app, const std::string& message, bool trusted) {
    Recorder r;
    handle_bridge_message(app, message, trusted, r.channel(app));
    const ReplyOutcome* answer = r.wait(app);
    EXPECT_NE(answer, nullptr) << "no answer to " << message;
    EXPECT_TRUE(app.tasks().wait_idle(std::chrono::seconds(60)));
    app.main().drain();
    EXPECT_EQ(r.answers.size(), 1u) << message;
    return answer ? *answer : ReplyOutcome{};
}

ReplyOutcome call(App& app, const std::string& cmd, const json::value& args) {
    json::value message = json::value::object();
    message["cmd"] = cmd;
    message["args"] = args;
    return call(app, json::to_compact(message));
}

}  // namespace velt::shell::testing
