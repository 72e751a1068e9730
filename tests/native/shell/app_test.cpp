// The application builder: typed shared state and plugins set up in registration order.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"

namespace velt {
namespace {

struct counter {
    int n = 0;
};

TEST(Startup, StateIsTypedAndPluginsAreSetUpInRegistrationOrder) {
    std::vector<std::string> order;
    shell::app_builder builder;
    builder.manage<counter>(counter{41});
    for (const char* name : {"dialog", "fs", "persisted-scope", "http", "os", "process"})
        builder.plugin({name, [&order, name](shell::application& app) {
                            order.emplace_back(name);
                            app.state<counter>().n++;
                            return status{};
                        }});
    auto context = shell::build_context(shell::assets::embedded());
    auto app = builder.build(std::move(*context), nullptr);
    ASSERT_TRUE(app.ok());
    static shell::application* keep = *app;  // lives to the end, like the real application
    EXPECT_EQ(order, (std::vector<std::string>{"dialog", "fs", "persisted-scope", "http", "os", "process"}));
    EXPECT_EQ(keep->state<counter>().n, 47);
    EXPECT_EQ(keep->try_state<std::string>(), nullptr);
}

TEST(Startup, AFailingPluginStopsTheBuildWithItsText) {
    shell::app_builder builder;
    builder.plugin({"fs", [](shell::application&) { return status(fail("scope unreadable")); }});
    auto app = builder.build(std::move(*shell::build_context(shell::assets::embedded())), nullptr);
    ASSERT_FALSE(app.ok());
    EXPECT_EQ(app.message(), "plugin fs failed to set up: scope unreadable");
}

TEST(StartupDeathTest, ASecondStateOfOneTypeStopsTheProcess) {
    EXPECT_EXIT(
        {
            shell::app_builder builder;
            builder.manage<counter>();
            builder.manage<counter>();
        },
        ::testing::ExitedWithCode(101), "is already managed");
}

}  // namespace
}  // namespace velt
