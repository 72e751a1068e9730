// The main thread's inbox: steps run in the order they were added, a held place holding back every
// later one until it is filled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/ordered_inbox.hpp"

namespace velt::shell {
namespace {

TEST(OrderedInbox, StepsRunAtOnceUntilAPlaceIsHeldThenInTheOrderTheyWereAdded) {
    ordered_inbox inbox;
    std::vector<std::string> ran;
    auto step = [&](std::string name) { return [&ran, name] { ran.push_back(name); }; };
    inbox.add(step("first"));
    EXPECT_EQ(ran, std::vector<std::string>{"first"});
    EXPECT_TRUE(inbox.empty());

    const auto one = inbox.hold();
    inbox.add(step("after one"));
    const auto two = inbox.hold();
    inbox.add(step("after two"));
    EXPECT_EQ(ran, std::vector<std::string>{"first"});
    // The later place is ready first: it still waits for the earlier one.
    inbox.fill(two, step("two"));
    EXPECT_EQ(ran, std::vector<std::string>{"first"});
    EXPECT_FALSE(inbox.empty());
    inbox.fill(one, step("one"));
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "one", "after one", "two", "after two"}));
    EXPECT_TRUE(inbox.empty());
}

TEST(OrderedInbox, AStepThatAddsAnotherRunsItNextNotInsideItself) {
    ordered_inbox inbox;
    std::vector<std::string> ran;
    const auto held = inbox.hold();
    inbox.add([&] { ran.push_back("queued"); });
    inbox.fill(held, [&] {
        inbox.add([&] { ran.push_back("added by the step"); });
        ran.push_back("step ends");
    });
    EXPECT_EQ(ran, (std::vector<std::string>{"step ends", "queued", "added by the step"}));
    EXPECT_TRUE(inbox.empty());
}

}  // namespace
}  // namespace velt::shell
