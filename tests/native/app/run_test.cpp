// The application's process entry and its run-event callback.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "native/shell/test_app.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/profile_lock.hpp"
#include "support/temp_dir.hpp"

namespace velt::app {
namespace {

using shell::testing::make_app;

// Only the standard error output is checked: these three events must write nothing to it.
TEST(Startup, EventsOtherThanExitChangeNothing) {
    auto& app = shell::testing::make_app();
    ::testing::internal::CaptureStderr();
    on_run_event(app, {shell::run_event_kind::ready});
    on_run_event(app, {shell::run_event_kind::exit_requested});
    on_run_event(app, {shell::run_event_kind::exit});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The lambda runs as the builder, so what it records describes the thread that
// build_context_on_thread created.
TEST(Startup, TheContextIsBuiltOnItsOwnNamedThreadWithAnEightMebibyteStack) {
    std::string name;
    std::size_t stack = 0;
    bool other_thread = false;
    const pthread_t caller = pthread_self();
    shell::app_context built = build_context_on_thread([&]() -> result<shell::app_context> {
        char buffer[32] = {};
        // Linux limits thread names to 16 bytes including the terminator, so 32 bytes hold any
        // name.
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        pthread_attr_t attr;
        // pthread_getattr_np reports the attributes of the running thread, including its real
        // stack size; the attribute object must then be destroyed.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        other_thread = !pthread_equal(caller, pthread_self());
        return shell::build_context(shell::assets::embedded());
    });
    EXPECT_EQ(built.window.label, "main");
    EXPECT_EQ(name, "velt-context");
    // 8'388'608 bytes is 8 × 1024 × 1024, that is 8 MiB.
    EXPECT_EQ(stack, 8'388'608u);
    EXPECT_TRUE(other_thread);
}

// A failed result, a standard exception and a thrown non-exception value must all end the process
// with code 101 and one explanatory line.
TEST(StartupDeathTest, AContextThatCannotBeBuiltStopsTheProcessSayingWhy) {
    const struct {
        const char* what;
        context_builder build;
        const char* line;
    } cases[] = {
        {"a failure",
         [] { return result<shell::app_context>(fail("asset table incomplete")); },
         "^the generated application context failed during its creation: asset table incomplete\n$"},
        {"an exception",
         []() -> result<shell::app_context> { throw std::runtime_error("policy directive too long"); },
         "^the generated application context failed during its creation: policy directive too long\n$"},
        {"an exception of no standard type",
         []() -> result<shell::app_context> { throw 42; },
         "^the generated application context failed during its creation: unknown exception\n$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // EXPECT_EXIT runs the build in a child process, and the ^ and $ anchors demand that
        // standard error holds exactly that line.
        EXPECT_EXIT(build_context_on_thread(c.build), ::testing::ExitedWithCode(101), c.line);
    }
}

// The real start, with its data directory under `data_home` and no display to reach.
[[noreturn]] void run_without_display(const std::filesystem::path& data_home) {
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // run never returns, so the process ends inside it; redirecting XDG_DATA_HOME keeps the
    // profile inside the temporary directory.
    run();
}

// With both display variables removed, GTK cannot start, which is the first failure the real start
// meets on a free profile.
TEST(StartupDeathTest, TheRealBinaryWithoutADisplayStopsWithTheBuildError) {
    test::temp_dir profile;
    EXPECT_EXIT(run_without_display(profile.path()), ::testing::ExitedWithCode(101),
                "^error while building Velt: cannot initialise GTK: no display available\n$");
}

TEST(StartupDeathTest, AStartOnAProfileInUseStopsBeforeAnythingIsBuilt) {
    test::temp_dir profile;
    // The lock is taken before the child starts, so the child finds the profile in use and stops
    // with that message instead of the display error.
    auto held = shell::lock_profile(profile.path() / "app.velt.local");
    ASSERT_TRUE(held.ok()) << held.message();
    // The profile is checked before the window system is reached.
    EXPECT_EXIT(run_without_display(profile.path()), ::testing::ExitedWithCode(101),
                "^Velt è già aperto su questo profilo\n$");
}

}  // namespace
}  // namespace velt::app
