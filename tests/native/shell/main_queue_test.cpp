// The main queue: jobs posted from any thread run on the main thread, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "shell/events.hpp"
#include "shell/main_queue.hpp"
#include "shell/reply.hpp"
#include "test_app.hpp"

namespace velt::shell {
namespace {

using testing::reply_log;

// A hundred events and then a resolve come from another thread; all 101 jobs land in the queue in
// posting order and run on this thread.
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
    // Draining repeats until a pass runs nothing, in case a job posts another one.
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
    // Two posts give a single wake, because only the change from empty to non-empty wakes.
    EXPECT_EQ(wakes, 1);
    main.drain();
    main.post([] {});
    // After the drain empties the queue, the next post wakes again.
    EXPECT_EQ(wakes, 2);
}

TEST(MainQueue, AJobPostedDuringADrainRunsAfterTheJobsBeforeIt) {
    main_queue main;
    std::vector<int> order;
    main.post([&] {
        order.push_back(1);
        // The second drain is needed for this job, which was posted while the first drain was
        // running.
        main.post([&] { order.push_back(3); });
    });
    main.post([&] { order.push_back(2); });
    main.drain();
    main.drain();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace velt::shell
