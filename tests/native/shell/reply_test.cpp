// Reply channels: answered once, rejected when dropped, delivered through the main queue.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velt::shell
