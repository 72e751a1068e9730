// Lexical path checks, the permissive UUID parser and the strict record reader.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <string>

#include "knowledge/registry.hpp"
#include "support/fault.hpp"
#include "support/fsops.hpp"
#include "support/store_fixture.hpp"
#include "support/json_record.hpp"
#include "support/paths.hpp"
#include "support/uuid.hpp"

namespace velt {
namespace {

using namespace std::string_literals;

TEST(PathChecks, PlainAbsolute) {
    struct row {
        std::string path;
        bool plain;
    };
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
    const row rows[] = {
        {"/x/a.docx", true}, {"/x/A.DOCX", true}, {"/x/a.b.docx", true}, {"/x/..docx", true},
        {"/x/y.docx/", true}, {"/x/.docx", false}, {"/x/a.doc", false}, {"/x/noext", false},
        {"/x/a.docxx", false}, {"/", false}, {"/x/a.d\xC3\xB6x", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(paths::has_docx_extension(r.path), r.docx);
    }
    EXPECT_EQ(paths::extension("doc.json"), std::optional<std::string_view>("json"));
    EXPECT_EQ(paths::extension(".backup-x.bak"), std::optional<std::string_view>("bak"));
    EXPECT_EQ(paths::extension(".json"), std::nullopt);
}

TEST(PathChecks, SourceIdValidity) {
    EXPECT_TRUE(knowledge_registry::is_valid_source_id("k-1"));
    EXPECT_TRUE(knowledge_registry::is_valid_source_id(" k "));
    EXPECT_TRUE(knowledge_registry::is_valid_source_id(std::string(256, 'x')));
    EXPECT_FALSE(knowledge_registry::is_valid_source_id(std::string(257, 'x')));
    EXPECT_FALSE(knowledge_registry::is_valid_source_id(" " + std::string(256, 'x')));
    EXPECT_FALSE(knowledge_registry::is_valid_source_id(""));
    EXPECT_FALSE(knowledge_registry::is_valid_source_id(" \t\n\u00a0\u3000"));
    EXPECT_TRUE(knowledge_registry::is_valid_source_id("\u200b"));
}

TEST(Uuid, PermissiveForms) {
    const std::string h = "0f8fad5b-d9cb-469f-a165-70867728950e";
    struct row {
        std::string text;
        bool ok;
    };
    const row rows[] = {
        {h, true},
        {"0f8fad5bd9cb469fa16570867728950e", true},
        {"{" + h + "}", true},
        {"urn:uuid:" + h, true},
        {"URN:UUID:" + h, true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {"0f8fad5b-d9cb-469f-a165-70867728950", false},
        {"0f8fad5bd9cb-469f-a165-70867728950e-", false},
        {"{" + h, false},
        {"urn:uuld:" + h, false},
        {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
        {"0f8fad5b", false},
        {"", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(uuid::parse_permissive(r.text).has_value(), r.ok);
    }
    auto a = uuid::parse_permissive(h);
    auto b = uuid::parse_permissive("{0F8FAD5BD9CB469FA16570867728950E}");
    EXPECT_FALSE(b.has_value());  // braces hold the hyphenated form only
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ((*a)[0], 0x0f);
    EXPECT_EQ((*a)[15], 0x0e);
    EXPECT_EQ(uuid::new_v4().size(), 36u);
    EXPECT_EQ(uuid::new_v4()[14], '4');
}

TEST(JsonRecord, StrictReads) {
    static constexpr std::array<json::field_spec, 3> fields{{
        {"schemaVersion", json::field_kind::u32},
        {"name", json::field_kind::string},
        {"size", json::field_kind::u64},
    }};
    struct row {
        std::string input;
        std::string error;  // empty: accepted
    };
    const row rows[] = {
        {R"({"schemaVersion":1,"name":"a","size":2})", ""},
        {R"({"size":2,"extra":[1,{"x":1}],"name":"a","schemaVersion":1})", ""},
        {"[1,\"a\",2]\n ", ""},
        {R"({"schemaVersion":1,"name":"a","name":"b","size":2})", "duplicate field `name`"},
        {R"({"schemaVersion":1,"size":2})", "missing field `name`"},
        {R"({"schemaVersion":4294967296,"name":"a","size":2})", "invalid type: number, expected u32 for field `schemaVersion`"},
        {R"({"schemaVersion":-1,"name":"a","size":2})", "invalid type: number, expected u32 for field `schemaVersion`"},
        {R"({"schemaVersion":1.0,"name":"a","size":2})", "invalid type: number, expected u32 for field `schemaVersion`"},
        {R"({"schemaVersion":1,"name":3,"size":2})", "invalid type: number, expected a string for field `name`"},
        {"[1,\"a\"]", "invalid length 2, expected struct Thing with 3 elements"},
        {"\"x\"", "invalid type: string, expected struct Thing"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.input);
        auto v = json::read_flat_record(r.input, fields, "Thing");
        if (r.error.empty()) {
            ASSERT_TRUE(v.ok()) << v.message();
            EXPECT_EQ((*v)[1], "a");
        } else {
            ASSERT_FALSE(v.ok());
            EXPECT_EQ(v.message(), r.error);
        }
    }
    auto trailing = json::read_flat_record(R"({"schemaVersion":1,"name":"a","size":2} x)", fields, "Thing");
    ASSERT_FALSE(trailing.ok());
    EXPECT_NE(trailing.message().find("line 1, column"), std::string::npos) << trailing.message();
}

}  // namespace
}  // namespace velt


namespace velt {
namespace {

namespace fs = std::filesystem;

TEST(FsOps, RemoveTreeNeverFollowsALink) {
    test::temp_dir tmp;
    fs::path outside = tmp.path() / "outside";
    test::write_file(outside / "keep.txt", "keep");
    fs::path tree = tmp.path() / "tree";
    test::write_file(tree / "a" / "b" / "c.txt", "x");
    test::write_file(tree / "d.txt", "y");
    fs::create_directory_symlink(outside, tree / "a" / "link-dir");
    fs::create_symlink(outside / "keep.txt", tree / "link-file");
    fs::create_directory_symlink(tree / "a", tree / "a" / "b" / "loop");

    ASSERT_TRUE(fsops::remove_tree(tree).ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(test::read_file(outside / "keep.txt"), "keep");

    // A link given as the tree is removed as a link.
    fs::create_directory_symlink(outside, tmp.path() / "only-link");
    ASSERT_TRUE(fsops::remove_tree(tmp.path() / "only-link").ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "only-link")));
    EXPECT_EQ(test::read_file(outside / "keep.txt"), "keep");

    auto missing = fsops::remove_tree(tmp.path() / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.message(), "No such file or directory (os error 2)");
}

TEST(FsOps, MkdirAllAndInjectedFaults) {
    test::temp_dir tmp;
    fs::create_directory_symlink(tmp.path(), tmp.path() / "up");
    ASSERT_TRUE(fsops::mkdir_all(tmp.path() / "up" / "x" / "y").ok());
    EXPECT_TRUE(fs::is_directory(tmp.path() / "x" / "y"));
    ASSERT_TRUE(fsops::mkdir_all(tmp.path() / "x" / "y").ok());
    test::write_file(tmp.path() / "file", "x");
    EXPECT_EQ(fsops::mkdir_all(tmp.path() / "file" / "z").message(), "Not a directory (os error 20)");
    EXPECT_EQ(fsops::mkdir_all(tmp.path() / "file").message(), "File exists (os error 17)");

    fault::scoped_plan plan({{"p", fault::action{ENOSPC, false, 1}}});
    EXPECT_TRUE(fsops::make_directory(tmp.path() / "first", "p").ok());
    EXPECT_EQ(fsops::make_directory(tmp.path() / "second", "p").message(), "No space left on device (os error 28)");
    EXPECT_FALSE(fs::exists(tmp.path() / "second"));
    EXPECT_EQ(plan.trace(), (std::vector<std::string>{"p", "p"}));
}

}  // namespace
}  // namespace velt
