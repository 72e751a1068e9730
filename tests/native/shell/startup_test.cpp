/*
 * Checks how the shell application is built and started: typed state and plugin setup through
 * app_builder, a failing plugin turning into the build's error, process exit on a duplicate
 * managed type and on a missing display, and dropped paths widening the file scope. The tests
 * build applications without a window, either through shell::testing::make_app or through
 * app_builder with the embedded assets. Built applications are kept reachable instead of freed.
 */
#include <gtest/gtest.h>

#include "lib.hpp"
#include "shell/app.hpp"
#include "shell/plugin_setup.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include "support/temp_dir.hpp"
#include "test_app.hpp"

namespace velt {
namespace {

TEST(Startup, EventsOtherThanExitChangeNothing) {
    auto& app = shell::testing::make_app();
    ::testing::internal::CaptureStderr();
    on_run_event(app, {shell::run_event_kind::ready});
    on_run_event(app, {shell::run_event_kind::exit_requested});
    on_run_event(app, {shell::run_event_kind::exit});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

struct counter {
    int n = 0;
};

TEST(Startup, StateIsTypedAndPluginsAreSetUpInRegistrationOrder) {
    std::vector<std::string> order;
    shell::app_builder builder;
    // The counter starts at 41 and each of the six plugins adds one during setup, so the build
    // must end at 47.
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
    // Held in a static pointer so the built application stays reachable after the test body
    // returns.
    static shell::application* keep = *app;  // lives to the end, like the real application
    EXPECT_EQ(order, (std::vector<std::string>{"dialog", "fs", "persisted-scope", "http", "os", "process"}));
    EXPECT_EQ(keep->state<counter>().n, 47);
    // A type that was never managed yields a null pointer from try_state rather than stopping the
    // test.
    EXPECT_EQ(keep->try_state<std::string>(), nullptr);
}

TEST(Startup, AFailingPluginStopsTheBuildWithItsText) {
    shell::app_builder builder;
    builder.plugin({"fs", [](shell::application&) { return status(fail("scope unreadable")); }});
    auto app = builder.build(std::move(*shell::build_context(shell::assets::embedded())), nullptr);
    ASSERT_FALSE(app.ok());
    // The build error wraps the plugin's own text as "plugin <name> failed to set up: <text>".
    EXPECT_EQ(app.message(), "plugin fs failed to set up: scope unreadable");
}

TEST(StartupDeathTest, ASecondStateOfOneTypeStopsTheProcess) {
    // EXPECT_EXIT runs the block in a child process; managing the same type twice must end it with
    // code 101 and stderr matching "is already managed".
    EXPECT_EXIT(
        {
            shell::app_builder builder;
            builder.manage<counter>();
            builder.manage<counter>();
        },
        ::testing::ExitedWithCode(101), "is already managed");
}

TEST(StartupDeathTest, TheRealBinaryWithoutADisplayStopsWithTheBuildError) {
    // With both display variables removed, the real run fails to start GTK; the anchored pattern
    // requires stderr to be exactly this one line.
    EXPECT_EXIT(
        {
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            run();
        },
        ::testing::ExitedWithCode(101), "^error while building Velt: cannot initialise GTK: no display available\n$");
}

}  // namespace
}  // namespace velt

namespace velt {
namespace {

TEST(Startup, DroppedFilesAndFoldersJoinTheFileScope) {
    namespace fs = std::filesystem;
    test::temp_dir temp;
    const fs::path& dir = temp.path();
    fs::create_directories(dir / "cartella" / "sotto");
    std::ofstream(dir / "nota.txt") << "x";
    std::ofstream(dir / "altro.txt") << "y";
    // Only the fs plugin is set up, which gives the application the file scope read below.
    auto& app = shell::testing::make_app(false, {{"fs", shell::setup_fs}});
    auto& scope = shell::file_scope(app);
    EXPECT_FALSE(scope.allows((dir / "nota.txt").string()));
    // A dropped folder opens its whole subtree and a dropped file opens only itself. A path that
    // does not exist is not added, and a sibling file that was not dropped stays closed.
    app.on_files_dropped({(dir / "cartella").string(), (dir / "nota.txt").string(), (dir / "sparito").string()});
    EXPECT_TRUE(scope.allows((dir / "cartella" / "sotto").string()));
    EXPECT_TRUE(scope.allows((dir / "nota.txt").string()));
    EXPECT_FALSE(scope.allows((dir / "altro.txt").string()));
    EXPECT_FALSE(scope.allows((dir / "sparito").string()));
}

}  // namespace
}  // namespace velt
