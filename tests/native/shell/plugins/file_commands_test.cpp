#include "shell/plugins/file_commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "shell/plugins/base64.hpp"
#include "support/files.hpp"

namespace velt::shell::plugins {
namespace {

using test::temp_dir;

json::value path_args(const std::string& path) { return json::value{{"path", path}}; }

// The directory's names in the order readdir gives them.
std::vector<std::string> readdir_order(const std::string& dir) {
    std::vector<std::string> out;
    const files::unique_dir d(::opendir(dir.c_str()));
    if (!d) return out;
    while (const dirent* e = ::readdir(d.get())) {
        std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
    }
    return out;
}

class FileCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        t.file("picked/a.txt", "alpha");
        t.file("picked/sub/b.md", "beta");
        t.file("outside/secret.txt", "secret");
        t.link("picked/to_file", t.path("picked/a.txt"));
        t.link("picked/to_dir", t.path("picked/sub"));
        t.link("picked/out", t.path("outside"));
        t.file("appdata/settings.json", "{}");
        ASSERT_TRUE(scope.grant(t.path("picked"), grant_kind::recursive));
    }
    temp_dir t;
    fs_scope scope{{t.path() / "appdata"}};
};

TEST_F(FileCommandsTest, ReadDirListsEntriesInReaddirOrderWithLinksUnfollowed) {
    auto listed = read_dir(scope, path_args(t.path("picked")));
    ASSERT_TRUE(listed) << listed.message();
    ASSERT_TRUE(listed->is_array());
    std::vector<std::string> names;
    for (const auto& e : *listed) names.push_back(e["name"].get<std::string>());
    EXPECT_EQ(names, readdir_order(t.path("picked")));

    auto kind_of = [&](const std::string& name) {
        for (const auto& e : *listed) {
            if (e["name"] == name) return json::to_compact(e);
        }
        return std::string("absent");
    };
    EXPECT_EQ(kind_of("a.txt"), R"({"name":"a.txt","isFile":true,"isDirectory":false,"isSymlink":false})");
    EXPECT_EQ(kind_of("sub"), R"({"name":"sub","isFile":false,"isDirectory":true,"isSymlink":false})");
    for (const char* link : {"to_file", "to_dir", "out"}) {
        EXPECT_EQ(kind_of(link), std::string(R"({"name":")") + link +
                                     R"(","isFile":false,"isDirectory":false,"isSymlink":true})");
    }
}

TEST_F(FileCommandsTest, ReadTextFileGivesTheBytesAsBase64) {
    t.file("picked/bytes.txt", std::string("caf\xc3\xa9 \xff end", 10));
    auto text = read_text_file(scope, path_args(t.path("picked/bytes.txt")));
    ASSERT_TRUE(text) << text.message();
    EXPECT_EQ(*text, json::value(to_base64(std::string("caf\xc3\xa9 \xff end", 10))));
    auto empty = read_text_file(scope, path_args(t.file("picked/empty.txt", "")));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, json::value(""));
}

// Only a regular file named by the path itself is read: nothing else is opened in a way that can
// wait, and a file over the limit is refused by its size before a byte is read.
TEST_F(FileCommandsTest, ReadTextFileRefusesWhatIsNotARegularFileAndWhatIsTooLarge) {
    ASSERT_EQ(::mkfifo(t.path("picked/pipe.txt").c_str(), 0600), 0);
    const std::string sparse = t.file("picked/huge.txt", "");
    ASSERT_EQ(::truncate(sparse.c_str(), 1LL << 30), 0);
    const std::string over = t.file("picked/over.txt", "");
    ASSERT_EQ(::truncate(over.c_str(), k_max_text_file_bytes + 1), 0);
    struct row {
        std::string path;
        std::string error;
    };
    const std::vector<row> rows = {
        {t.path("picked/pipe.txt"), "Il percorso non indica un file regolare: " + t.path("picked/pipe.txt")},
        {t.path("picked/sub"), "Il percorso non indica un file regolare: " + t.path("picked/sub")},
        // A link is not followed, even to a file inside the folder.
        {t.path("picked/to_file"), "Il percorso non indica un file regolare: " + t.path("picked/to_file")},
        {sparse, "File troppo grande (oltre 32 MiB): " + sparse},
        {over, "File troppo grande (oltre 32 MiB): " + over},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        // On a thread of its own, so a read that waits fails the test instead of hanging it.
        auto call = std::async(std::launch::async, [&] { return read_text_file(scope, path_args(r.path)); });
        if (call.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // Opening the other end releases a waiting open.
            const files::unique_fd writer(::open(r.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            call.wait();
            FAIL() << "the read waited";
        }
        auto got = call.get();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.message(), r.error);
    }
    // The limit itself passes, whole.
    const std::string at_limit = t.file("picked/limit.txt", "");
    ASSERT_EQ(::truncate(at_limit.c_str(), k_max_text_file_bytes), 0);
    auto whole = read_text_file(scope, path_args(at_limit));
    ASSERT_TRUE(whole) << whole.message();
    EXPECT_EQ(whole->get_ref<const std::string&>().size(), (k_max_text_file_bytes + 2) / 3 * 4);
}

// One call for many files answers each as its own read would, in the order given: the same
// failure text, or the text the page decodes from the single read's bytes.
TEST_F(FileCommandsTest, ReadingManyFilesAnswersEachAsItsOwnRead) {
    const std::string over = t.file("picked/over.txt", "");
    ASSERT_EQ(::truncate(over.c_str(), k_max_text_file_bytes + 1), 0);
    const std::vector<std::string> paths = {
        t.path("picked/a.txt"),          t.path("picked/missing.txt"), t.path("outside/secret.txt"),
        t.path("picked/to_file"),        t.path("picked/sub"),         over,
        t.path("picked/sub/b.md"),       t.path("picked/out/secret.txt"), t.path("picked/a.txt"),
    };
    json::value list = json::value::array();
    for (const auto& p : paths) list.push_back(p);
    auto many = read_text_file(scope, json::value{{"paths", list}});
    ASSERT_TRUE(many) << many.message();
    ASSERT_EQ(many->size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        auto one = read_text_file(scope, path_args(paths[i]));
        if (one) {
            EXPECT_EQ((*many)[i]["ok"], true);
        } else {
            EXPECT_EQ(json::to_compact((*many)[i]), json::to_compact(json::value{{"ok", false}, {"error", one.message()}}));
        }
    }
    EXPECT_EQ(json::to_compact((*many)[0]), R"({"ok":true,"sha256":"8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8","text":"alpha"})");
    EXPECT_EQ(json::to_compact((*many)[6]), R"({"ok":true,"sha256":"f44e64e75f3948e9f73f8dfa94721c4ce8cbb4f265c4790c702b2d41cfbf2753","text":"beta"})");
    EXPECT_EQ(json::to_compact((*many)[2]), R"({"ok":false,"error":"forbidden path: )" + t.path("outside/secret.txt") + "\"}");
}

// The texts as the page's decoder gives them for the same bytes (a leading byte order mark
// dropped, one U+FFFD for each maximal invalid subpart).
TEST_F(FileCommandsTest, ReadingManyFilesDecodesTheTextsAsThePageDecodesBytes) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xef\xbb\xbf" "BOM", "BOM"},
        {"\xef\xbb\xbf\xef\xbb\xbf" "due", "\xef\xbb\xbf" "due"},
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},
        {"\xed\xa0\x80x", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx"},
        {"\xf0\x9f\x99", "\xef\xbf\xbd"},
        {"\xe2\x82", "\xef\xbf\xbd"},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xf0\x9f\x99\x82ok", "\xf0\x9f\x99\x82ok"},
        {"\xe2\x82\xac\x80", "\xe2\x82\xac\xef\xbf\xbd"},
        {"", ""},
    };
    json::value list = json::value::array();
    for (std::size_t i = 0; i < rows.size(); ++i) list.push_back(t.file("picked/t" + std::to_string(i) + ".txt", rows[i].first));
    auto many = read_text_file(scope, json::value{{"paths", list}});
    ASSERT_TRUE(many) << many.message();
    ASSERT_EQ(many->size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ((*many)[i]["text"].get<std::string>(), rows[i].second) << i;
}

TEST_F(FileCommandsTest, ReadingManyFilesStopsAfterItsByteBudgetAndChecksItsList) {
    const std::string big = t.file("picked/big.txt", std::string(k_max_text_bytes_per_read - 1, 'x'));
    json::value list = json::value::array({big, t.path("picked/a.txt"), t.path("picked/sub/b.md")});
    auto two = read_text_file(scope, json::value{{"paths", list}});
    ASSERT_TRUE(two) << two.message();
    ASSERT_EQ(two->size(), 2u);  // the budget is reached with the second file
    EXPECT_EQ((*two)[1]["text"], "alpha");
    // A file beyond the budget alone is still read when it comes first.
    const std::string bigger = t.file("picked/bigger.txt", std::string(k_max_text_bytes_per_read + 1, 'y'));
    auto first = read_text_file(scope, json::value{{"paths", json::value::array({bigger, big})}});
    ASSERT_TRUE(first) << first.message();
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ((*first)[0]["text"].get<std::string>().size(), k_max_text_bytes_per_read + 1);

    json::value too_many = json::value::array();
    for (std::size_t i = 0; i <= k_max_text_files_per_read; ++i) too_many.push_back(t.path("picked/a.txt"));
    const std::vector<std::pair<json::value, std::string>> bad = {
        {json::value::array(), "expected 1 to 256 paths"},
        {too_many, "expected 1 to 256 paths"},
        {json::value("a.txt"), "expected a sequence"},
        {json::value::array({t.path("picked/a.txt"), 3}), "expected a sequence of strings"},
    };
    for (const auto& [paths, reason] : bad) {
        auto refused = read_text_file(scope, json::value{{"paths", paths}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.message(), "invalid args `paths` for command `read_text_file`: " + reason);
    }
}

// The budget counts what the reply carries, not what was read: a text whose characters the
// reply's ASCII JSON escapes (control characters and every character beyond ASCII take six bytes,
// one beyond U+FFFF twelve, quotation marks and backslashes two; a UTF-16 file read as UTF-8 is
// mostly control characters, a Latin-1 file mostly U+FFFD) ends the read as soon as the escaped
// texts reach the budget, so no reply is larger than the budget and one file's escaped text.
TEST_F(FileCommandsTest, ReadingManyFilesCountsTheEscapedTextAgainstItsBudget) {
    constexpr std::size_t k_file = 400 * 1024;
    std::string utf16;
    for (std::size_t i = 0; i < k_file / 2; ++i) utf16 += std::string{'a', '\0'};
    std::string accented, wide, latin1;
    for (std::size_t i = 0; i < k_file / 2; ++i) accented += "\u00e0";
    for (std::size_t i = 0; i < k_file / 4; ++i) wide += "\U0001F600";
    for (std::size_t i = 0; i < k_file; ++i) latin1 += '\xE8';
    const std::vector<std::pair<std::string, std::string>> kinds = {
        {"control characters", std::string(k_file, '\x01')},
        {"UTF-16 text", utf16},
        {"quotation marks and backslashes", std::string(k_file / 2, '"') + std::string(k_file / 2, '\\')},
        {"accented letters", accented},
        {"characters beyond U+FFFF", wide},
        {"Latin-1 text", latin1},
    };
    for (const auto& [kind, bytes] : kinds) {
        SCOPED_TRACE(kind);
        json::value list = json::value::array();
        for (int i = 0; i < 6; ++i) list.push_back(t.file("picked/escaped" + std::to_string(i) + ".txt", bytes));
        auto many = read_text_file(scope, json::value{{"paths", list}});
        ASSERT_TRUE(many) << many.message();
        ASSERT_GE(many->size(), 1u);
        const std::size_t one = json::to_ascii_compact((*many)[0]).size();
        EXPECT_LE(json::to_ascii_compact(*many).size(), k_max_text_bytes_per_read + one);
        // Each file is answered whole.
        for (const auto& reply : *many) EXPECT_EQ(json::to_ascii_compact(reply).size(), one);
    }
}

// The page names, beside each path, the digest of the bytes whose text it already holds: a file
// whose bytes still have that digest is answered without its text, and counts next to nothing
// against the budget; any other digest, or none, gets the text as before.
TEST_F(FileCommandsTest, ReadingManyFilesLeavesOutTheTextsThePageHolds) {
    const std::string alpha_sha = "8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8";
    const std::string beta_sha = "f44e64e75f3948e9f73f8dfa94721c4ce8cbb4f265c4790c702b2d41cfbf2753";
    const std::string a = t.path("picked/a.txt"), b = t.path("picked/sub/b.md");
    const std::string big = t.file("picked/big.txt", std::string(k_max_text_bytes_per_read - 1, 'x'));
    auto first = read_text_file(scope, json::value{{"paths", json::value::array({big})}});
    ASSERT_TRUE(first) << first.message();
    const std::string big_sha = (*first)[0]["sha256"].get<std::string>();

    auto again = read_text_file(scope, json::value{{"paths", json::value::array({big, a, b, t.path("picked/missing.txt")})},
                                                   {"held", json::value::array({big_sha, alpha_sha, std::string(64, '0'), nullptr})}});
    ASSERT_TRUE(again) << again.message();
    ASSERT_EQ(again->size(), 4u);  // the held text took none of the budget
    EXPECT_EQ(json::to_compact((*again)[0]), R"({"ok":true,"sha256":")" + big_sha + R"(","unchanged":true})");
    EXPECT_EQ(json::to_compact((*again)[1]), R"({"ok":true,"sha256":")" + alpha_sha + R"(","unchanged":true})");
    EXPECT_EQ(json::to_compact((*again)[2]), R"({"ok":true,"sha256":")" + beta_sha + R"(","text":"beta"})");
    EXPECT_EQ((*again)[3]["ok"], false);

    // The digest is of the bytes now on disk: a changed file comes back whole.
    t.file("picked/a.txt", "ALPHA");
    auto changed = read_text_file(scope, json::value{{"paths", json::value::array({a})}, {"held", json::value::array({alpha_sha})}});
    ASSERT_TRUE(changed) << changed.message();
    EXPECT_EQ(json::to_compact((*changed)[0]),
              R"({"ok":true,"sha256":"73ab66a033c267e00b7429bb256f6deb2734ebc4cd4ff5b564a8c9f9b2c8a719","text":"ALPHA"})");

    const std::vector<json::value> bad = {
        json::value("x"),
        json::value::array(),
        json::value::array({alpha_sha, alpha_sha}),
        json::value::array({3}),
    };
    for (const auto& held : bad) {
        auto refused = read_text_file(scope, json::value{{"paths", json::value::array({a})}, {"held", held}});
        ASSERT_FALSE(refused) << json::to_compact(held);
        EXPECT_EQ(refused.message(), "invalid args `held` for command `read_text_file`: expected a digest or null for each path");
    }
}

TEST_F(FileCommandsTest, OutsideThePagesScopeIsRefusedWithThePluginsText) {
    const std::vector<std::string> refused = {
        t.path("outside"), t.path("picked/out"), t.path("picked/../outside"), t.path(""),
    };
    for (const auto& p : refused) {
        SCOPED_TRACE(p);
        auto listed = read_dir(scope, path_args(p));
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.message(), "forbidden path: " + p);
    }
    for (const auto& p : {t.path("outside/secret.txt"), t.path("picked/out/secret.txt")}) {
        SCOPED_TRACE(p);
        auto text = read_text_file(scope, path_args(p));
        ASSERT_FALSE(text);
        EXPECT_EQ(text.message(), "forbidden path: " + p);
    }
}

TEST_F(FileCommandsTest, TheApplicationDirectoriesAreOpenToThePage) {
    auto text = read_text_file(scope, path_args(t.path("appdata/settings.json")));
    ASSERT_TRUE(text) << text.message();
    EXPECT_EQ(*text, json::value(to_base64("{}")));
    EXPECT_TRUE(read_dir(scope, path_args(t.path("appdata"))));
}

TEST_F(FileCommandsTest, SystemFailuresAndBadArgumentsKeepTheirTexts) {
    auto missing = read_text_file(scope, path_args(t.path("picked/missing.txt")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.message(), "failed to read file " + t.path("picked/missing.txt") +
                                     ": No such file or directory (os error 2)");
    auto not_dir = read_dir(scope, path_args(t.path("picked/a.txt")));
    ASSERT_FALSE(not_dir);
    EXPECT_EQ(not_dir.message(), "failed to read directory " + t.path("picked/a.txt") + ": Not a directory (os error 20)");

    auto no_path = read_dir(scope, json::value::object());
    ASSERT_FALSE(no_path);
    EXPECT_EQ(no_path.message(), "invalid args `path` for command `read_dir`: missing key `path`");
    auto number = read_text_file(scope, json::value{{"path", 3}});
    ASSERT_FALSE(number);
    EXPECT_EQ(number.message(), "invalid args `path` for command `read_text_file`: key `path` must be a string");
}

TEST(Base64, RfcVectors) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(to_base64(in), out) << in;
    // Longer than one internal block: no padding in the middle.
    std::string big(3 * 1024 * 1024 + 1, 'a');
    std::string encoded = to_base64(big);
    EXPECT_EQ(encoded.size(), (big.size() + 2) / 3 * 4);
    EXPECT_EQ(encoded.find('='), encoded.size() - 2);
}

}  // namespace
}  // namespace velt::shell::plugins
