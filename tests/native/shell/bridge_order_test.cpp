// Large bridge messages are parsed away from the main thread; every call is still routed on the
// main thread, in the order the calls arrived, with the answers it had before.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/tasks.hpp"
#include "test_app.hpp"

namespace velt::shell {
namespace {

using namespace std::chrono_literals;
using testing::make_app;
using testing::reply_log;

constexpr std::size_t k_large = 1 << 20;  // far above what the main thread parses itself
const std::string k_malformed = R"(invalid command call: expected {"cmd": string, "args": object})";

// `head`, then the elements {"k":0},... up to about `size` bytes, then `last` (when given) as the
// final element, then `tail`. The element count is written to `items` when given.
std::string with_items(const std::string& head, const std::string& tail, const std::string& last = "",
                       std::size_t* items = nullptr, std::size_t size = k_large) {
    std::string out = head;
    std::size_t count = 0;
    while (out.size() < size) {
        out += count ? ",{\"k\":0}" : "{\"k\":0}";
        ++count;
    }
    if (!last.empty()) {
        out += "," + last;
        ++count;
    }
    if (items) *items = count;
    return out + tail;
}

// {"cmd":<cmd>,"args":{"tag":<tag>,"items":[...]}}
std::string large_call(const std::string& cmd, const std::string& tag, const std::string& last = "",
                       std::size_t* items = nullptr) {
    return with_items(R"({"cmd":")" + cmd + R"(","args":{"tag":")" + tag + R"(","items":[)", "]}}", last, items);
}

std::string small_call(const std::string& cmd, const std::string& tag) {
    return R"({"cmd":")" + cmd + R"(","args":{"tag":")" + tag + R"("}})";
}

// Keeps every worker of the bridge's runner busy until released, so no parse queued behind runs.
struct held_pool {
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    bool released = false;

    explicit held_pool(application& app) {
        for (std::size_t i = 0; i < k_bridge_task_workers; ++i)
            app.bridge_tasks().spawn(reply_channel(), [gate = gate](reply_channel&) { gate.wait(); });
    }
    void release() {
        if (!released) open.set_value();
        released = true;
    }
    ~held_pool() { release(); }
};

// Pumps the app's queue until `done` holds or a generous bound passed.
bool pump_until(application& app, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < end) app.main().pump(20ms);
    return done();
}

// A plugin command that records the call's tag and whether it ran on the main thread, and
// answers the number of items it was given.
struct probe {
    std::vector<std::string> routed;
    std::vector<bool> on_main;

    plugin_spec spec() {
        return {"probe", [this](application& a) {
                    return a.plugins().add("plugin:os|arch", [this](application& app, const json::value& args,
                                                                    reply_channel r) {
                        routed.push_back(args["tag"].get<std::string>());
                        on_main.push_back(app.main().on_main_thread());
                        r.resolve(args.contains("items") ? args["items"].size() : 0);
                    });
                }};
    }
};

TEST(BridgeLargeMessages, AreNotParsedOnTheMainThreadAndGetTheAnswersTheyHadBefore) {
    probe seen;
    auto& app = make_app(false, {seen.spec()});
    std::size_t items = 0;
    const std::string valid = large_call("plugin:os|arch", "valid", "", &items);
    std::string truncated = large_call("no_such", "truncated");
    truncated.pop_back();
    const std::string args_array = with_items(R"({"cmd":"no_such","args":[)", "]}");
    const struct {
        const char* name;
        std::string message;
        bool ok;
        std::string answer;  // the value as compact JSON, or the rejection text
    } cases[] = {
        {"a valid plugin call", valid, true, std::to_string(items)},
        {"a valid call nobody handles", large_call("no_such", "unknown"), false, "Command no_such not found"},
        {"a truncated call", truncated, false, k_malformed},
        {"a call whose args are an array", args_array, false, k_malformed},
        {"a duplicate key deep inside", large_call("no_such", "dup", R"({"k":0,"k":1})"), false, k_malformed},
        {"nesting over 64 levels at the end", large_call("no_such", "deep", std::string(70, '[') + std::string(70, ']')),
         false, k_malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.message.size(), k_large);
        held_pool pool(app);
        reply_log log;
        bool job_ran = false;
        app.main().post([&] { job_ran = true; });
        handle_bridge_message(app, c.message, true, reply_channel(app.main(), log.sink("call")));
        EXPECT_TRUE(log.lines.empty()) << "answered inside the call that delivered it";
        // The main thread runs its queued jobs while the parse cannot even start.
        ASSERT_TRUE(pump_until(app, [&] { return job_ran; }));
        EXPECT_TRUE(log.lines.empty());
        pool.release();
        ASSERT_TRUE(pump_until(app, [&] { return !log.lines.empty(); }));
        ASSERT_TRUE(app.bridge_tasks().wait_idle(60s));
        app.main().drain();
        EXPECT_EQ(log.lines, std::vector<std::string>{std::string("call ") + (c.ok ? "ok " : "error ") + c.answer});
    }
    EXPECT_EQ(seen.routed, std::vector<std::string>{"valid"});
    EXPECT_EQ(seen.on_main, std::vector<bool>{true});
}

TEST(BridgeLargeMessages, CallsArrivingMeanwhileWaitBehindItInArrivalOrder) {
    probe seen;
    auto& app = make_app(false, {seen.spec()});
    reply_log log;
    {
        held_pool pool(app);
        const std::pair<std::string, std::string> calls[] = {
            {"fetch", large_call("plugin:os|arch", "fetch")},
            {"cancel", small_call("plugin:os|arch", "cancel")},
            {"unknown", small_call("no_such", "unknown")},
            {"untrusted", small_call("plugin:os|arch", "untrusted")},
            {"oversized", std::string(8'388'609, ' ')},
            {"second-large", large_call("plugin:os|arch", "second-large")},
            {"after", small_call("plugin:os|arch", "after")},
        };
        for (const auto& [tag, message] : calls) {
            handle_bridge_message(app, message, tag != "untrusted", reply_channel(app.main(), log.sink(tag)));
            EXPECT_TRUE(log.lines.empty()) << tag << " was answered inside its call";
        }
        EXPECT_TRUE(seen.routed.empty());
        pool.release();
        ASSERT_TRUE(pump_until(app, [&] { return log.lines.size() == std::size(calls); }));
    }
    ASSERT_TRUE(app.bridge_tasks().wait_idle(60s));
    app.main().drain();
    EXPECT_EQ(seen.routed, (std::vector<std::string>{"fetch", "cancel", "second-large", "after"}));
    EXPECT_EQ(seen.on_main, (std::vector<bool>{true, true, true, true}));
    ASSERT_EQ(log.lines.size(), 7u);
    EXPECT_EQ(log.lines[1], "cancel ok 0");
    EXPECT_EQ(log.lines[2], "unknown error Command no_such not found");
    EXPECT_EQ(log.lines[3], "untrusted error command refused: the page is not the application's own");
    EXPECT_EQ(log.lines[4], "oversized error invalid command call: message over 8388608 bytes");
    EXPECT_EQ(log.lines[6], "after ok 0");
    EXPECT_TRUE(log.lines[0].starts_with("fetch ok ")) << log.lines[0];
    EXPECT_TRUE(log.lines[5].starts_with("second-large ok ")) << log.lines[5];
}

TEST(BridgeLargeMessages, ASmallCallWithNothingWaitingIsRoutedInsideItsCall) {
    probe seen;
    auto& app = make_app(false, {seen.spec()});
    reply_log log;
    handle_bridge_message(app, small_call("plugin:os|arch", "small"), true, reply_channel(app.main(), log.sink("small")));
    EXPECT_EQ(log.lines, std::vector<std::string>{"small ok 0"});
    EXPECT_EQ(seen.on_main, std::vector<bool>{true});
    // So is an inline command of the application's table.
    handle_bridge_message(app, R"({"cmd":"get_system_diagnostics","args":{}})", true,
                          reply_channel(app.main(), log.sink("inline")));
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_TRUE(log.lines[1].starts_with("inline ok {")) << log.lines[1];
}

// The page-load listeners drop what the page going away had open (its HTTP requests): they run
// after every call that page made and before any call of the next page.
TEST(BridgeLargeMessages, APageLoadTakesItsTurnAfterTheCallsBeforeIt) {
    probe seen;
    auto& app = make_app(false, {seen.spec()});
    app.add_page_load_listener([&] { seen.routed.push_back("page load"); });
    app.on_page_load_started();
    EXPECT_EQ(seen.routed, std::vector<std::string>{"page load"});  // nothing waits: at once
    reply_log log;
    {
        held_pool pool(app);
        handle_bridge_message(app, large_call("plugin:os|arch", "old page"), true, reply_channel(app.main(), log.sink("old")));
        app.on_page_load_started();
        handle_bridge_message(app, small_call("plugin:os|arch", "new page"), true, reply_channel(app.main(), log.sink("new")));
        pool.release();
        ASSERT_TRUE(pump_until(app, [&] { return log.lines.size() == 2; }));
    }
    EXPECT_EQ(seen.routed, (std::vector<std::string>{"page load", "old page", "page load", "new page"}));
}

}  // namespace
}  // namespace velt::shell
