// Reply channels: answered once, rejected when dropped, delivered through the main queue.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/main_queue.hpp"
#include "shell/reply.hpp"
#include "test_app.hpp"

namespace velt::shell {
namespace {

using testing::reply_log;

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


// The sink holds the platform's reply objects, which may be released on the main thread only. A
// worker that resolves a channel must not keep the last reference to the sink, even when the main
// thread runs the posted answer before the worker's `resolve` has returned: the waker below holds
// the worker inside `post` until the main thread has drained the queue.
TEST(ReplyChannel, TheLastReleaseOfAnAnswerFromAnotherThreadIsOnTheMainThread) {
    struct release_probe {
        std::thread::id* released_on;
        ~release_probe() { *released_on = std::this_thread::get_id(); }
    };
    for (const bool reject : {false, true}) {
        main_queue main;
        std::mutex mutex;
        std::condition_variable changed;
        bool drained = false;
        main.set_waker([&] {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return drained; });
        });
        std::thread::id released_on;
        bool delivered = false;
        auto probe = std::make_shared<release_probe>(release_probe{&released_on});
        reply_channel r(main, [probe = std::move(probe), &delivered](reply_outcome) { delivered = true; });
        std::thread worker([&] { reject ? r.reject("no") : r.resolve(1); });
        EXPECT_EQ(main.pump(std::chrono::seconds(30)), 1u);
        {
            std::lock_guard lock(mutex);
            drained = true;
        }
        changed.notify_all();
        worker.join();
        EXPECT_TRUE(delivered);
        EXPECT_EQ(released_on, std::this_thread::get_id()) << (reject ? "reject" : "resolve");
    }
}

}  // namespace
}  // namespace velt::shell
