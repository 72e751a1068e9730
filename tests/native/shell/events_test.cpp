// Events for the page.
#include <gtest/gtest.h>

#include "shell/events.hpp"
#include "shell/main_queue.hpp"

namespace velt::shell {
namespace {

TEST(EventSink, EventsWithoutADeliveryAreDropped) {
    main_queue main;
    event_sink events(main);
    events.emit("x", 1);  // no page yet: nothing to do, nothing queued
    EXPECT_EQ(main.drain(), 0u);
}

}  // namespace
}  // namespace velt::shell
