#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/events.hpp"
#include "shell/main_queue.hpp"
#include "shell/reply.hpp"
#include "shell/tasks.hpp"

namespace velt::shell {
namespace {

using namespace std::chrono_literals;

struct reply_log {
    std::vector<std::string> lines;
    reply_sink sink(std::string tag) {
        return [this, tag](reply_outcome o) {
            lines.push_back(tag + (o.ok ? " ok " + json::to_compact(o.value) : " error " + o.error));
        };
    }
};

TEST(ReplyChannel, IsAnsweredExactlyOnce) {
    main_queue main;
    reply_log log;
    {
        reply_channel r(main, log.sink("a"));
        EXPECT_TRUE(r.resolve(1));
        EXPECT_FALSE(r.reject("late"));
        EXPECT_FALSE(r.resolve(2));
    }
    EXPECT_EQ(log.lines, (std::vector<std::string>{"a ok 1"}));
}

TEST(ReplyChannel, ADroppedChannelRejects) {
    main_queue main;
    reply_log log;
    { reply_channel r(main, log.sink("a")); }
    {
        reply_channel moved_from(main, log.sink("b"));
        reply_channel owner = std::move(moved_from);
    }
    {
        reply_channel target(main, log.sink("c"));
        target = reply_channel(main, log.sink("d"));  // the replaced channel rejects
        target.resolve(true);
    }
    EXPECT_EQ(log.lines, (std::vector<std::string>{"a error command ended without a reply",
                                                   "b error command ended without a reply",
                                                   "c error command ended without a reply", "d ok true"}));
}

TEST(ReplyChannel, AnswersFromAnotherThreadArriveThroughTheMainQueue) {
    main_queue main;
    reply_log log;
    reply_channel r(main, log.sink("a"));
    std::thread([&] { r.resolve("x"); }).join();
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(main.drain(), 1u);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"a ok \"x\""}));
}

TEST(MainQueue, EventsPostedBeforeAReplyReachThePageFirst) {
    main_queue main;
    event_sink events(main);
    reply_log log;
    events.set_delivery([&](const std::string& name, const json::value& payload) {
        log.lines.push_back("event " + name + " " + json::to_compact(payload));
    });
    reply_channel r(main, log.sink("reply"));
    std::thread([&] {
        for (int i = 0; i < 100; ++i) events.emit("progress", i);
        r.resolve(nullptr);
    }).join();
    while (main.drain() > 0) {
    }
    ASSERT_EQ(log.lines.size(), 101u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(log.lines[static_cast<std::size_t>(i)], "event progress " + std::to_string(i));
    EXPECT_EQ(log.lines.back(), "reply ok null");
}

TEST(MainQueue, TheWakerFiresWhenTheQueueTurnsNonEmpty) {
    main_queue main;
    std::atomic<int> wakes = 0;
    main.set_waker([&] { ++wakes; });
    main.post([] {});
    main.post([] {});
    EXPECT_EQ(wakes, 1);
    main.drain();
    main.post([] {});
    EXPECT_EQ(wakes, 2);
}

TEST(MainQueue, AJobPostedDuringADrainRunsAfterTheJobsBeforeIt) {
    main_queue main;
    std::vector<int> order;
    main.post([&] {
        order.push_back(1);
        main.post([&] { order.push_back(3); });
    });
    main.post([&] { order.push_back(2); });
    main.drain();
    main.drain();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(TaskRunner, ExceptionsBecomeTheCallsRejectionAndTasksRunSideBySide) {
    main_queue main;
    task_runner tasks;
    reply_log log;
    std::mutex m;
    std::condition_variable arrived;
    int inside = 0;
    std::atomic<bool> both = false;
    auto body = [&](reply_channel& r) {
        // Each waits (within a bound only a serial runner reaches) until the other is inside too.
        std::unique_lock lock(m);
        ++inside;
        arrived.notify_all();
        if (arrived.wait_for(lock, 30s, [&] { return inside == 2; })) both = true;
        lock.unlock();
        r.resolve("done");
    };
    tasks.spawn(reply_channel(main, log.sink("one")), body);
    tasks.spawn(reply_channel(main, log.sink("two")), body);
    tasks.spawn(reply_channel(main, log.sink("throws")), [](reply_channel&) { throw std::runtime_error("boom"); });
    tasks.spawn(reply_channel(main, log.sink("silent")), [](reply_channel&) {});
    ASSERT_TRUE(tasks.wait_idle(90s));
    main.drain();
    EXPECT_TRUE(both);  // neither task waited for the other
    std::sort(log.lines.begin(), log.lines.end());
    EXPECT_EQ(log.lines, (std::vector<std::string>{"one ok \"done\"", "silent error command ended without a reply",
                                                   "throws error boom", "two ok \"done\""}));
}

TEST(TaskRunner, BlockingJobsPassTheirResultAndAThrowBecomesTheJoinFailure) {
    auto ok = run_blocking([] { return result<int>(7); });
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 7);
    auto failed = run_blocking([] { return result<int>(fail("read failed")); });
    EXPECT_EQ(failed.message(), "read failed");
    auto thrown = run_blocking([]() -> result<int> { throw std::runtime_error("panic"); });
    EXPECT_EQ(thrown.message(), "the blocking job ended without a result");
}

TEST(EventSink, EventsWithoutADeliveryAreDropped) {
    main_queue main;
    event_sink events(main);
    events.emit("x", 1);  // no page yet: nothing to do, nothing queued
    EXPECT_EQ(main.drain(), 0u);
}

}  // namespace
}  // namespace velt::shell
