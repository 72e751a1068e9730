// The folder dialog command and its test pick.
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/dialog_command.hpp"
#include "test_app.hpp"

namespace velt::shell {
namespace {

using testing::call;
using testing::make_app;

// The same environment variable is answered from only by the app built with true; the app built
// with false refuses the command instead of picking.
TEST(DialogCommand, TheTestPickIsHonouredOnlyUnderAutomation) {
    ::setenv("VELT_TEST_PICK_FOLDER", "/srv/picked", 1);
    const json::value args{{"options", {{"title", "Seleziona cartella Knowledge"}, {"directory", true},
                                        {"multiple", false}, {"recursive", true}, {"fileAccessMode", "scoped"}}}};
    auto& driven = make_app(true, {{"dialog", dialog::setup}});
    auto picked = call(driven, "plugin:dialog|open", args);
    ASSERT_TRUE(picked.ok) << picked.error;
    EXPECT_EQ(picked.value, "/srv/picked");

    auto& normal = make_app(false, {{"dialog", dialog::setup}});
    auto refused = call(normal, "plugin:dialog|open", args);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "no folder dialog available");

    ::setenv("VELT_TEST_PICK_FOLDER", "", 1);
    auto cancelled = call(driven, "plugin:dialog|open", args);
    ASSERT_TRUE(cancelled.ok);
    EXPECT_TRUE(cancelled.value.is_null());
    ::unsetenv("VELT_TEST_PICK_FOLDER");

    // Even without the variable, asking for files instead of a folder is refused by the command
    // itself.
    auto files = call(driven, "plugin:dialog|open", json::value{{"options", {{"directory", false}}}});
    EXPECT_FALSE(files.ok);
    EXPECT_EQ(files.error, "the dialog offers the choice of one folder only");
}

}  // namespace
}  // namespace velt::shell
