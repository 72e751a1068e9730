/*
 * Checks fs_scope's path decisions. A fixture builds a temporary tree full of symbolic links and
 * grants it one recursive, one flat and one file grant. A table then compares allows, which
 * consults only run-time grants, with allows_for_page, which also admits the application
 * directories given to the constructor. Further tests cover grants whose folder vanishes or is
 * reached through a link, refusal messages, the change listener, grants and queries from eight
 * threads at once, and the free helpers is_same_or_below, normalize_absolute and canonical_form.
 */
#include "shell/plugins/fs_scope.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velt::shell::plugins {
namespace {

using test::temp_dir;

// A tree with a recursive grant (a/b), a flat grant (flat), a file grant (single.txt), and an
// application directory (app/config) for the page's view.
class ScopeTest : public ::testing::Test {
protected:
    // Every file and link is made before the grants, so the grants see the tree in its final
    // shape. The ASSERTs stop the test if a grant is refused, because the table would then fail
    // for an unrelated reason.
    void SetUp() override {
        t.file("a/b/file.txt");
        t.file("a/b/sub/deep.txt");
        t.file("a/bc/x.txt");
        t.file("outside/secret.txt");
        // link_out and link_file lead outside the grant, link_in leads to a folder inside it, and
        // dangling names a path that is never created. The table expects only link_in to be
        // allowed.
        t.link("a/b/link_out", t.path("outside"));
        t.link("a/b/link_file", t.path("outside/secret.txt"));
        t.link("a/b/link_in", t.path("a/b/sub"));
        t.link("a/b/dangling", t.path("nowhere/at/all"));
        t.file("flat/f.txt");
        t.file("flat/sub/g.txt");
        t.file("single.txt");
        t.file("neighbour.txt");
        t.file("app/config/settings.json");
        // configx shares a text prefix with the application directory config, so the table can
        // show that matching goes by whole components.
        t.file("app/configx/other.json");
        ASSERT_TRUE(scope.grant(t.path("a/b"), grant_kind::recursive));
        ASSERT_TRUE(scope.grant(t.path("flat"), grant_kind::flat));
        ASSERT_TRUE(scope.grant(t.path("single.txt"), grant_kind::file));
    }

    temp_dir t;
    // The second application directory is never created, yet the table expects a path below it to
    // pass allows_for_page.
    fs_scope scope{{t.path() / "app/config", t.path() / "app/log-not-yet-created"}};
};

TEST_F(ScopeTest, TableOfPaths) {
    struct row {
        std::string path;
        bool knowledge;  // run-time grants only
        bool page;       // application directories too
    };
    // r is plain text, so concatenating onto it keeps doubled separators and "." components
    // exactly as written, unlike path operator/.
    const std::string r = t.path().string();
    // The false rows for link_out, link_file and dangling show that links are resolved before
    // matching, and the ".." rows are refused even where the result would stay inside. The NUL row
    // passes its length, 14, because a char literal would otherwise end at the embedded NUL.
    const std::vector<row> rows = {
        {r + "/a/b", true, true},                          // the granted folder itself
        {r + "/a/b/", true, true},                         // trailing separator
        {r + "/a/b/file.txt", true, true},                 // inside
        {r + "/a/b/sub/deep.txt", true, true},             // deeper inside
        {r + "/a/b//sub/./deep.txt", true, true},          // repeated separators and "."
        {r + "/a/b/missing/new.txt", true, true},          // does not exist: matched lexically
        {r + "/a/b/link_in/deep.txt", true, true},         // a link that stays inside
        {r + "/a/bc", false, false},                       // sibling with a common prefix
        {r + "/a/bc/x.txt", false, false},
        {r + "/a", false, false},                          // the parent
        {r + "/a/b/link_out", false, false},               // a link out of the granted folder
        {r + "/a/b/link_out/secret.txt", false, false},
        {r + "/a/b/link_out/missing", false, false},       // missing below a link out
        {r + "/a/b/link_file", false, false},              // a file link out
        {r + "/a/b/dangling", false, false},               // a link that resolves nowhere
        {r + "/a/b/../bc/x.txt", false, false},            // ".." refused outright
        {r + "/a/b/sub/..", false, false},                 // ".." refused even when it stays inside
        {r + std::string("/a/b/fi\0le.txt", 14), false, false},  // NUL byte
        {"a/b/file.txt", false, false},                    // relative
        {"", false, false},
        {r + "/flat", true, true},                         // flat grant: the folder itself
        {r + "/flat/f.txt", true, true},                   // its direct entries
        {r + "/flat/sub", true, true},
        {r + "/flat/sub/g.txt", false, false},             // not a subfolder's entries
        {r + "/single.txt", true, true},                   // file grant
        {r + "/single.txt/x", false, false},
        {r + "/neighbour.txt", false, false},
        {r + "/app/config", false, true},                  // application directory: page only
        {r + "/app/config/settings.json", false, true},
        {r + "/app/log-not-yet-created/today.log", false, true},
        {r + "/app/configx/other.json", false, false},     // its sibling with a common prefix
        {r + "/outside/secret.txt", false, false},
    };
    for (const auto& row : rows) {
        // With a single expectation site for every row, SCOPED_TRACE puts the failing row's path
        // into the message.
        SCOPED_TRACE(row.path);
        EXPECT_EQ(scope.allows(row.path), row.knowledge);
        EXPECT_EQ(scope.allows_for_page(row.path), row.page);
    }
}

// The grant is made while gone exists. After the folder is removed, both the folder and a file
// that was in it still pass allows.
TEST_F(ScopeTest, AGrantedFolderThatIsDeletedStillMatchesItsOwnPath) {
    t.file("gone/doc.docx");
    ASSERT_TRUE(scope.grant(t.path("gone"), grant_kind::recursive));
    std::filesystem::remove_all(t.path("gone"));
    EXPECT_TRUE(scope.allows(t.path("gone")));
    EXPECT_TRUE(scope.allows(t.path("gone/doc.docx")));
}

// The grant is given through alias, yet both alias/doc.txt and real/doc.txt pass. realx, a sibling
// sharing real's prefix, does not.
TEST_F(ScopeTest, AGrantThroughALinkCoversTheLinkAndItsTarget) {
    t.file("real/doc.txt");
    t.link("alias", t.path("real"));
    ASSERT_TRUE(scope.grant(t.path("alias"), grant_kind::recursive));
    EXPECT_TRUE(scope.allows(t.path("alias/doc.txt")));
    EXPECT_TRUE(scope.allows(t.path("real/doc.txt")));
    EXPECT_FALSE(scope.allows(t.path("realx")));
}

// Each refusal message repeats the path exactly as given, including the embedded NUL, and no
// refused grant ends up in grants().
TEST(ScopeGrant, RefusesRelativeParentAndNulPathsWithTheirText) {
    fs_scope scope;
    for (std::string bad : {std::string("relative/dir"), std::string("/a/../b"), std::string("/a\0b", 4)}) {
        auto s = scope.grant(bad, grant_kind::recursive);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.message(), "forbidden path: " + bad);
    }
    EXPECT_TRUE(scope.grants().empty());
}

// Three grant calls give only two listener calls, because the second spelling normalises to the
// first grant. The flat grant on the same folder counts as a separate entry. seen is 2 because the
// listener reads grants() after the second new entry. restore replaces the whole list without
// calling the listener.
TEST(ScopeGrant, TheListenerHearsEachNewGrantButNotRepeatsOrRestores) {
    fs_scope scope;
    int calls = 0;
    std::size_t seen = 0;
    scope.set_change_listener([&](const fs_scope& s) {
        ++calls;
        seen = s.grants().size();
    });
    ASSERT_TRUE(scope.grant("/srv/docs/", grant_kind::recursive));
    ASSERT_TRUE(scope.grant("/srv//docs", grant_kind::recursive));  // the same grant, normalised
    ASSERT_TRUE(scope.grant("/srv/docs", grant_kind::flat));        // another kind is another grant
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(seen, 2u);
    scope.restore({{"/x", grant_kind::file}});
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(scope.grants(), (std::vector<scope_grant>{{"/x", grant_kind::file}}));
}

// An application directory passed to the constructor does not appear in grants() and does not
// satisfy allows; only allows_for_page accepts paths below it.
TEST(ScopeGrant, EmptyAtStartAndTheRunTimeGrantsDoNotIncludeTheApplicationDirectories) {
    temp_dir t;
    fs_scope scope{{t.path()}};
    EXPECT_TRUE(scope.grants().empty());
    EXPECT_FALSE(scope.allows(t.path("anything")));
    EXPECT_TRUE(scope.allows_for_page(t.path("anything")));
}

// Eight threads each grant 50 distinct paths and query below each one straight away. The totals
// are therefore 8 × 50 = 400 grants and 400 listener calls. heard is atomic so that no increment
// from concurrent grants is lost.
TEST(ScopeGrant, ConcurrentGrantsAndQueriesAllLand) {
    fs_scope scope;
    std::atomic<int> heard{0};
    scope.set_change_listener([&](const fs_scope&) { ++heard; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            for (int j = 0; j < 50; ++j) {
                std::string p = "/grants/t" + std::to_string(i) + "/d" + std::to_string(j);
                EXPECT_TRUE(scope.grant(p, grant_kind::recursive));
                EXPECT_TRUE(scope.allows(p + "/file"));
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(scope.grants().size(), 400u);
    EXPECT_EQ(heard.load(), 400);
}

// is_same_or_below compares whole components, so /a/bc is not below /a/b, and the root is at or
// above every path. normalize_absolute folds repeated separators, "." and a trailing separator.
TEST(ScopePaths, ComponentComparisonAndCanonicalForm) {
    EXPECT_TRUE(is_same_or_below("/a/b", "/a/b"));
    EXPECT_TRUE(is_same_or_below("/a/b", "/a/b/c"));
    EXPECT_TRUE(is_same_or_below("/", "/a"));
    EXPECT_FALSE(is_same_or_below("/a/b", "/a/bc"));
    EXPECT_FALSE(is_same_or_below("/a/b", "/a"));
    EXPECT_EQ(*normalize_absolute("//a/./b//"), "/a/b");
    EXPECT_EQ(*normalize_absolute("/"), "/");

    temp_dir t;
    t.dir("real");
    t.link("alias", t.path("real"));
    // canonical_form resolves the existing link prefix and keeps the missing tail as text, so
    // alias/missing/x becomes real/missing/x. A dangling link yields an error carrying the
    // system's message instead.
    EXPECT_EQ(*canonical_form(t.path("alias/missing/x")), t.path("real/missing/x"));
    auto dangling = canonical_form(t.link("dangling", t.path("none")));
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velt::shell::plugins
