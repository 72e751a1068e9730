#include "shell/plugins/scope_persistence.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velt::shell::plugins {
namespace {

using test::temp_dir;

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ScopePersistence, GrantsSurviveARestart) {
    temp_dir t;
    const auto data_dir = t.path() / "data/app.velt.local";  // created by the first save
    std::ostringstream diagnostics;
    t.file("docs/a.txt");
    t.file("flat/sub/deep.txt");
    t.file("one.txt");
    {
        fs_scope first;
        setup_scope_persistence(first, data_dir, diagnostics);
        EXPECT_TRUE(first.grants().empty());
        ASSERT_TRUE(first.grant(t.path("docs"), grant_kind::recursive));
        ASSERT_TRUE(first.grant(t.path("flat"), grant_kind::flat));
        ASSERT_TRUE(first.grant(t.path("one.txt"), grant_kind::file));
    }
    EXPECT_EQ(read_file(data_dir / ".persisted-scope"),
              R"({"version":1,"entries":[{"path":")" + t.path("docs") + R"(","kind":"recursive"},{"path":")" +
                  t.path("flat") + R"(","kind":"flat"},{"path":")" + t.path("one.txt") + R"(","kind":"file"}]})");
    EXPECT_EQ(names_in(data_dir), std::vector<std::string>{".persisted-scope"});  // no staging file left

    fs_scope second;
    setup_scope_persistence(second, data_dir, diagnostics);
    EXPECT_EQ(second.grants().size(), 3u);
    EXPECT_TRUE(second.allows(t.path("docs/a.txt")));
    EXPECT_TRUE(second.allows(t.path("flat/sub")));
    EXPECT_FALSE(second.allows(t.path("flat/sub/deep.txt")));
    EXPECT_TRUE(second.allows(t.path("one.txt")));
    EXPECT_EQ(diagnostics.str(), "");

    // The restored scope keeps saving: a new grant is added to the file.
    ASSERT_TRUE(second.grant(t.path("more"), grant_kind::recursive));
    auto reloaded = load_grants(data_dir);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->size(), 4u);
}

TEST(ScopePersistence, AMissingFileIsAnEmptyScopeWithoutAWord) {
    temp_dir t;
    std::ostringstream diagnostics;
    fs_scope scope;
    setup_scope_persistence(scope, t.path(), diagnostics);
    EXPECT_TRUE(scope.grants().empty());
    EXPECT_EQ(diagnostics.str(), "");
}

TEST(ScopePersistence, ADamagedFileIsReportedOnOneLineAndIgnored) {
    struct row {
        std::string content;
        std::string reason;
    };
    const std::vector<row> rows = {
        {"{\"version\":1,\"entries\":[", "syntax error"},
        {"", "syntax error"},
        {"[]", "not an object"},
        {R"({"version":2,"entries":[]})", "unknown version"},
        {R"({"version":1})", "key `entries` must be an array"},
        {R"({"version":1,"entries":[{"path":"docs","kind":"recursive"}]})", "forbidden path: docs"},
        {R"({"version":1,"entries":[{"path":"/a/../etc","kind":"recursive"}]})", "forbidden path: /a/../etc"},
        {R"({"version":1,"entries":[{"path":"/a","kind":"everything"}]})", "unknown kind `everything`"},
        {R"({"version":1,"entries":[{"path":7,"kind":"file"}]})", "key `path` must be a string"},
        {R"({"version":1,"entries":[{"path":"/a","kind":"file","kind":"flat"}]})", "duplicate key"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.content);
        temp_dir t;
        std::ofstream(t.path() / ".persisted-scope", std::ios::binary) << r.content;
        std::ostringstream diagnostics;
        fs_scope scope;
        setup_scope_persistence(scope, t.path(), diagnostics);
        EXPECT_TRUE(scope.grants().empty());
        const std::string line = diagnostics.str();
        EXPECT_TRUE(line.starts_with("Velt: invalid .persisted-scope: ")) << line;
        EXPECT_NE(line.find(r.reason), std::string::npos) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
        EXPECT_TRUE(line.ends_with(" (ignored)\n"));

        // The next grant replaces the damaged file with a good one.
        ASSERT_TRUE(scope.grant("/srv/docs", grant_kind::recursive));
        auto saved = load_grants(t.path());
        ASSERT_TRUE(saved) << saved.message();
        EXPECT_EQ(*saved, (std::vector<scope_grant>{{"/srv/docs", grant_kind::recursive}}));
    }
}

TEST(ScopePersistence, AFailedSaveIsReportedAndTheGrantStands) {
    temp_dir t;
    const auto not_a_dir = t.file("blocker");  // the data directory cannot be created below a file
    std::ostringstream diagnostics;
    fs_scope scope;
    setup_scope_persistence(scope, std::filesystem::path(not_a_dir) / "data", diagnostics);
    ASSERT_TRUE(scope.grant("/srv/docs", grant_kind::recursive));
    EXPECT_TRUE(scope.allows("/srv/docs/x"));
    EXPECT_EQ(diagnostics.str(),
              "Velt: invalid .persisted-scope: Not a directory (os error 20) (ignored)\n"
              "Velt: cannot save .persisted-scope: Not a directory (os error 20)\n");
}

TEST(ScopePersistence, AStagingFileLeftByACrashDoesNotBlockSaving) {
    temp_dir t;
    t.file(".persisted-scope.tmp", "half");
    ASSERT_TRUE(save_grants(t.path(), {{"/srv", grant_kind::flat}}));
    auto saved = load_grants(t.path());
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, (std::vector<scope_grant>{{"/srv", grant_kind::flat}}));
}

}  // namespace
}  // namespace velt::shell::plugins
