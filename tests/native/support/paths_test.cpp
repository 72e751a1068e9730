// The lexical path checks.
#include <gtest/gtest.h>

#include <string>

#include "support/paths.hpp"

namespace velt {
namespace {

using namespace std::string_literals;

TEST(PathChecks, PlainAbsolute) {
    struct row {
        std::string path;
        bool plain;
    };
    // A path is plain absolute when it starts with '/' and holds no ".." segment and no NUL byte;
    // "." segments, doubled slashes and a trailing slash are allowed, as "/a/./b/" and "//a//b"
    // show.
    const row rows[] = {
        {"/a/b", true}, {"/a/./b/", true}, {"/", true}, {"//a//b", true}, {"a/b", false}, {"", false},
        {"/a/../b", false}, {"/a/..", false}, {"/a\0/b"s, false}, {"./a", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(paths::is_plain_absolute(r.path), r.plain);
    }
}

TEST(PathChecks, StrictlyInsideAndInsideOrEqual) {
    struct row {
        std::string path, folder;
        bool strictly, inside_or_equal;
    };
    // Comparison is by segments after dropping empty and "." ones: "/a/bc" is not inside "/a/b"
    // though it shares the prefix, a trailing slash changes nothing, case counts, and a ".." in
    // either path makes both checks false. "/" holds every other plain absolute path.
    const row rows[] = {
        {"/a/b/c", "/a/b", true, true},
        {"/a/b", "/a/b", false, true},
        {"/a/b/", "/a/b", false, true},
        {"/a//b/./c/", "/a/b/", true, true},
        {"/a/bc", "/a/b", false, false},
        {"/a/b/../c", "/a/b", false, false},
        {"/a/b/c/..", "/a/b", false, false},
        {"/a/B/c", "/a/b", false, false},
        {"/a", "/a/b", false, false},
        {"/x/a/b/c", "/a/b", false, false},
        {"/a/b/c", "/a/../a/b", false, false},
        {"/a/b\0/c"s, "/a/b", false, false},
        {"/a/b/c", "/", true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path + " in " + r.folder);
        EXPECT_EQ(paths::is_strictly_inside(r.path, r.folder), r.strictly);
        EXPECT_EQ(paths::is_inside_or_equal(r.path, r.folder), r.inside_or_equal);
    }
}

TEST(PathChecks, ExtensionAndDocx) {
    struct row {
        std::string path;
        bool docx;
    };
    // The check ignores ASCII case and a trailing slash and needs a non-empty stem before ".docx",
    // so "/x/.docx" fails while "/x/..docx" passes; the last row's non-ASCII bytes do not match.
    const row rows[] = {
        {"/x/a.docx", true}, {"/x/A.DOCX", true}, {"/x/a.b.docx", true}, {"/x/..docx", true},
        {"/x/y.docx/", true}, {"/x/.docx", false}, {"/x/a.doc", false}, {"/x/noext", false},
        {"/x/a.docxx", false}, {"/", false}, {"/x/a.d\xC3\xB6x", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(paths::has_docx_extension(r.path), r.docx);
    }
    // The extension is the text after the last dot; a name whose only dot is its first character,
    // as ".json", has none.
    EXPECT_EQ(paths::extension("doc.json"), std::optional<std::string_view>("json"));
    EXPECT_EQ(paths::extension(".backup-x.bak"), std::optional<std::string_view>("bak"));
    EXPECT_EQ(paths::extension(".json"), std::nullopt);
}

}  // namespace
}  // namespace velt
