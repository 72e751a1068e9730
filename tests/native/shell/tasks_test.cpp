// The task runner and blocking jobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <set>
#include <string>
#include <thread>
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
    // Both copies share the mutex, the counter and the condition variable, so each one can see
    // when the other has entered.
    auto body = [&](reply_channel& r) {
        // Each waits (within a bound only a serial runner reaches) until the other is inside too.
        std::unique_lock lock(m);
        ++inside;
        arrived.notify_all();
        // The predicate form of wait_for returns true only if inside reached 2 within the bound.
        // On a serial runner the first task would time out and leave both false.
        if (arrived.wait_for(lock, 30s, [&] { return inside == 2; })) both = true;
        lock.unlock();
        r.resolve("done");
    };
    tasks.spawn(reply_channel(main, log.sink("one")), body);
    tasks.spawn(reply_channel(main, log.sink("two")), body);
    // A throwing body is not lost: its exception text becomes the rejection on its own reply
    // channel.
    tasks.spawn(reply_channel(main, log.sink("throws")), [](reply_channel&) { throw std::runtime_error("boom"); });
    // A body that returns without resolving gets a fixed "command ended without a reply" error
    // instead.
    tasks.spawn(reply_channel(main, log.sink("silent")), [](reply_channel&) {});
    // Replies are posted to the main queue, so the sinks fill the log only once the test thread
    // drains it after the runner is idle.
    ASSERT_TRUE(tasks.wait_idle(90s));
    main.drain();
    EXPECT_TRUE(both);  // neither task waited for the other
    // Tasks run side by side and finish in no fixed order, so the lines are sorted before
    // comparing.
    std::sort(log.lines.begin(), log.lines.end());
    EXPECT_EQ(log.lines, (std::vector<std::string>{"one ok \"done\"", "silent error command ended without a reply",
                                                   "throws error boom", "two ok \"done\""}));
}

TEST(TaskRunner, PooledTasksReuseTheBoundedWorkersAndStartInSpawnOrder) {
    main_queue main;
    reply_log log;
    std::mutex m;
    std::vector<int> order;
    std::set<std::thread::id> threads;
    {
        // With a single worker, all twenty tasks must run on one thread in exactly the order they
        // were spawned.
        task_runner one(1);
        for (int i = 0; i < 20; ++i) {
            one.spawn(reply_channel(main, log.sink("t" + std::to_string(i))), [&, i](reply_channel& r) {
                std::lock_guard lock(m);
                order.push_back(i);
                threads.insert(std::this_thread::get_id());
                r.resolve(i);
            });
        }
        ASSERT_TRUE(one.wait_idle(90s));
        EXPECT_EQ(one.workers(), 1u);
    }
    EXPECT_EQ(threads.size(), 1u);
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);

    task_runner three(3);
    std::set<std::thread::id> pooled;
    for (int i = 0; i < 200; ++i) {
        three.spawn(reply_channel(main, log.sink("p")), [&](reply_channel& r) {
            std::lock_guard lock(m);
            pooled.insert(std::this_thread::get_id());
            r.resolve(true);
        });
    }
    ASSERT_TRUE(three.wait_idle(90s));
    // Two hundred tasks on at most three threads shows that workers are reused rather than started
    // once per task.
    EXPECT_LE(pooled.size(), 3u);
    EXPECT_LE(three.workers(), 3u);
    main.drain();
    // The first runner's replies are never drained inside its block, so this drain delivers all
    // 220: twenty from one and two hundred from three, with t0 first and a p reply last.
    EXPECT_EQ(log.lines.size(), 220u);
    EXPECT_EQ(log.lines.front(), "t0 ok 0");
    EXPECT_EQ(log.lines.back(), "p ok true");
}

TEST(TaskRunner, ADedicatedTaskThatBlocksLeavesThePoolFree) {
    main_queue main;
    task_runner tasks(1);
    reply_log log;
    std::mutex m;
    std::condition_variable changed;
    bool released = false;
    // The long task waits for the pooled one; with a single worker shared by both, it never comes.
    tasks.spawn_dedicated(reply_channel(main, log.sink("long")), [&](reply_channel& r) {
        std::unique_lock lock(m);
        // It resolves "starved" only if the 30 s wait ran out without the pooled task setting
        // released.
        r.resolve(changed.wait_for(lock, 30s, [&] { return released; }) ? "released" : "starved");
    });
    tasks.spawn(reply_channel(main, log.sink("short")), [&](reply_channel& r) {
        {
            std::lock_guard lock(m);
            released = true;
        }
        changed.notify_all();
        r.resolve("read");
    });
    ASSERT_TRUE(tasks.wait_idle(90s));
    main.drain();
    std::sort(log.lines.begin(), log.lines.end());
    EXPECT_EQ(log.lines, (std::vector<std::string>{"long ok \"released\"", "short ok \"read\""}));
    // The dedicated task's thread is not counted among the pool's workers.
    EXPECT_EQ(tasks.workers(), 1u);
}

TEST(TaskRunner, DestroyingTheRunnerRunsWhatIsQueuedAndWaitsForDedicatedTasks) {
    main_queue main;
    reply_log log;
    std::mutex m;
    std::condition_variable changed;
    bool go = false;
    {
        task_runner tasks(1);
        // Task a holds the only worker until go is set, which keeps b waiting in the queue behind
        // it.
        auto blocked = [&](reply_channel& r) {
            std::unique_lock lock(m);
            changed.wait_for(lock, 30s, [&] { return go; });
            r.resolve("first");
        };
        tasks.spawn(reply_channel(main, log.sink("a")), blocked);
        tasks.spawn(reply_channel(main, log.sink("b")), [](reply_channel& r) { r.resolve("queued"); });
        tasks.spawn_dedicated(reply_channel(main, log.sink("c")), [](reply_channel&) { throw std::runtime_error("late"); });
        {
            std::lock_guard lock(m);
            go = true;
        }
        changed.notify_all();
    }
    main.drain();
    std::sort(log.lines.begin(), log.lines.end());
    EXPECT_EQ(log.lines, (std::vector<std::string>{"a ok \"first\"", "b ok \"queued\"", "c error late"}));
}

TEST(TaskRunner, BlockingJobsPassTheirResultAndAThrowBecomesTheJoinFailure) {
    // run_blocking hands back the job's result as it is, whether that is a value or a failure.
    auto ok = run_blocking([] { return result<int>(7); });
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 7);
    auto failed = run_blocking([] { return result<int>(fail("read failed")); });
    EXPECT_EQ(failed.message(), "read failed");
    auto thrown = run_blocking([]() -> result<int> { throw std::runtime_error("panic"); });
    // A thrown exception does not pass its text on: the join fails with a fixed message instead of
    // "panic".
    EXPECT_EQ(thrown.message(), "the blocking job ended without a result");
}

}  // namespace
}  // namespace velt::shell
