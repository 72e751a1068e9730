// The task runner and blocking jobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/main_queue.hpp"
#include "shell/reply.hpp"
#include "shell/tasks.hpp"
#include "test_app.hpp"

namespace velt::shell {
namespace {

using namespace std::chrono_literals;
using testing::reply_log;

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

}  // namespace
}  // namespace velt::shell
