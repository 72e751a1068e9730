// The file-system operations and their fault points.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fault.hpp"
#include "support/fsops.hpp"
#include "support/store_fixture.hpp"

namespace velt {
namespace {

namespace fs = std::filesystem;

// The tree holds a link to a directory outside it, a link to a file outside it and a link looping
// back to a/. Removal must delete each link itself, leave the targets alone and not recurse
// through the loop.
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
    // symlink_status is used so that a link left behind at the tree's path would still count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(test::read_file(outside / "keep.txt"), "keep");

    // A link given as the tree is removed as a link.
    fs::create_directory_symlink(outside, tmp.path() / "only-link");
    ASSERT_TRUE(fsops::remove_tree(tmp.path() / "only-link").ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "only-link")));
    EXPECT_EQ(test::read_file(outside / "keep.txt"), "keep");

    // A missing root is reported as ENOENT rather than treated as already removed.
    auto missing = fsops::remove_tree(tmp.path() / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.message(), "No such file or directory (os error 2)");
}

TEST(FsOps, MkdirAllAndInjectedFaults) {
    test::temp_dir tmp;
    // up links back to tmp, so creating through it must make x/y under tmp itself.
    fs::create_directory_symlink(tmp.path(), tmp.path() / "up");
    ASSERT_TRUE(fsops::mkdir_all(tmp.path() / "up" / "x" / "y").ok());
    EXPECT_TRUE(fs::is_directory(tmp.path() / "x" / "y"));
    // Creating directories that already exist succeeds.
    ASSERT_TRUE(fsops::mkdir_all(tmp.path() / "x" / "y").ok());
    test::write_file(tmp.path() / "file", "x");
    // A file in the middle of the path gives ENOTDIR, while a file at the final component gives
    // EEXIST.
    EXPECT_EQ(fsops::mkdir_all(tmp.path() / "file" / "z").message(), "Not a directory (os error 20)");
    EXPECT_EQ(fsops::mkdir_all(tmp.path() / "file").message(), "File exists (os error 17)");

    // The plan covers the fault point "p". As the two calls below show, the first pass through p
    // succeeds and the second fails with ENOSPC.
    fault::scoped_plan plan({{"p", fault::action{ENOSPC, false, 1}}});
    EXPECT_TRUE(fsops::make_directory(tmp.path() / "first", "p").ok());
    EXPECT_EQ(fsops::make_directory(tmp.path() / "second", "p").message(), "No space left on device (os error 28)");
    // The injected failure stops the mkdir itself, so no directory is created.
    EXPECT_FALSE(fs::exists(tmp.path() / "second"));
    // The trace lists every pass through a fault point, in order, including the one that did not
    // fail.
    EXPECT_EQ(plan.trace(), (std::vector<std::string>{"p", "p"}));
}

}  // namespace
}  // namespace velt
