/*
 * Tests the dialog plugin's parts without a window. parse_open_options reads the page's options
 * object, filling in defaults and giving typed errors. finish_open turns the chosen paths into the
 * page's answer and grants them in an fs_scope. grant_dropped_paths grants dropped items. Each
 * test builds its own temp_dir and scope, so no grant carries over from one test to the next.
 */
#include "shell/plugins/dialog.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velt::shell::plugins {
namespace {

using test::temp_dir;

TEST(DialogOptions, ReadsThePagesOptionsAndRefusesWrongTypes) {
    auto parsed = parse_open_options(json::parse_strict(
        R"({"options":{"title":"Seleziona cartella Knowledge","directory":true,"multiple":false,"recursive":true,"fileAccessMode":"scoped"}})").value());
    ASSERT_TRUE(parsed) << parsed.message();
    EXPECT_EQ(parsed->title, "Seleziona cartella Knowledge");
    EXPECT_TRUE(parsed->directory);
    EXPECT_FALSE(parsed->multiple);
    EXPECT_TRUE(parsed->recursive);

    // With no options key, each option takes its default: no title, and not recursive.
    auto defaults = parse_open_options(json::value::object());
    ASSERT_TRUE(defaults);
    EXPECT_FALSE(defaults->title);
    EXPECT_FALSE(defaults->recursive);

    auto bad = parse_open_options(json::value{{"options", {{"recursive", "yes"}}}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.message(), "invalid args `options` for command `open`: key `recursive` must be a boolean");
}

TEST(DialogPick, APickIsGrantedAsAskedAndAnsweredAsThePageExpects) {
    temp_dir t;
    t.file("deep/sub/x.txt");
    t.file("shallow/sub/y.txt");
    fs_scope scope;

    // An empty pick is a cancel: the answer is null and nothing is granted.
    auto cancelled = finish_open(scope, {std::nullopt, true, false, true}, {});
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->is_null());
    EXPECT_TRUE(scope.grants().empty());

    // With multiple false, the answer is the single path as a string, and the recursive grant
    // reaches files two levels down.
    auto recursive = finish_open(scope, {std::nullopt, true, false, true}, {t.path("deep")});
    ASSERT_TRUE(recursive);
    EXPECT_EQ(*recursive, json::value(t.path("deep")));
    EXPECT_TRUE(scope.allows(t.path("deep/sub/x.txt")));

    // With multiple true, the answer is an array even for one path; the flat grant allows the
    // folder's direct entry sub but not sub/y.txt.
    auto flat = finish_open(scope, {std::nullopt, true, true, false}, {t.path("shallow")});
    ASSERT_TRUE(flat);
    EXPECT_EQ(*flat, json::value::array({t.path("shallow")}));
    EXPECT_TRUE(scope.allows(t.path("shallow/sub")));
    EXPECT_FALSE(scope.allows(t.path("shallow/sub/y.txt")));
}

TEST(Drops, AFolderWithEverythingBelowAFileByItself) {
    temp_dir t;
    t.file("dropped/sub/x.txt");
    t.file("loose/one.txt");
    t.file("loose/two.txt");
    fs_scope scope;
    // The vanished path does not exist, so only two grants are made, and the loose file opens
    // neither its folder nor its sibling.
    grant_dropped_paths(scope, {t.path("dropped"), t.path("loose/one.txt"), t.path("vanished")});
    EXPECT_TRUE(scope.allows(t.path("dropped/sub/x.txt")));
    EXPECT_TRUE(scope.allows(t.path("loose/one.txt")));
    EXPECT_FALSE(scope.allows(t.path("loose/two.txt")));
    EXPECT_FALSE(scope.allows(t.path("loose")));
    EXPECT_EQ(scope.grants().size(), 2u);
}

}  // namespace
}  // namespace velt::shell::plugins
