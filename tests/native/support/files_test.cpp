/*
 * Tests velt::files: descriptors from open and their errno-based messages, the staged write that
 * writes a staging file and renames it over the target, and read_up_to's byte limit. A hook in
 * staged_write is called at each write_step and can return an error to make that step fail. The
 * tests use it to check what is left on disk after each kind of failure.
 */
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/temp_dir.hpp"

namespace velt::files {
namespace {

namespace fs = std::filesystem;

using test::temp_dir;

// Reads the whole file in binary mode so the content is compared byte for byte.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Files, DescriptorsAreCloseOnExec) {
    temp_dir dir;
    auto fd = open(dir.path() / "f", O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(fd.ok()) << fd.message();
    EXPECT_TRUE(fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
    auto missing = open(dir.path() / "nope", O_RDONLY);
    ASSERT_FALSE(missing.ok());
    // Errors read "<system text> (os error <errno>)", and the raw errno stays available through
    // error().
    EXPECT_EQ(missing.message(), "No such file or directory (os error 2)");
    EXPECT_EQ(missing.error().errno_value, ENOENT);
}

TEST(Files, StagedWriteReplacesTheTarget) {
    temp_dir dir;
    std::ofstream(dir.path() / "record.json") << "old";
    // The plan names the staging path and the target. The empty hook injects no failure at any
    // step.
    staged_write plan{dir.path() / ".tmp-1.part", dir.path() / "record.json", true, {}};
    ASSERT_TRUE(write_staged(plan, "new").ok());
    EXPECT_EQ(slurp(dir.path() / "record.json"), "new");
    EXPECT_FALSE(fs::exists(plan.staging));
}

TEST(Files, AFailureAtAnyStepBeforeTheRenameLeavesTheOldFileAndNoStagingFile) {
    const std::vector<write_step> steps = {write_step::create, write_step::write, write_step::flush,
                                           write_step::close, write_step::rename};
    // Each step up to and including the rename is failed in turn. Every run must keep the old
    // content and leave no staging file behind.
    for (auto failing : steps) {
        SCOPED_TRACE(std::string(step_name(failing)));
        temp_dir dir;
        std::ofstream(dir.path() / "record.json") << "old";
        staged_write plan{dir.path() / ".tmp-2.part", dir.path() / "record.json", true,
                          [&](write_step s) -> status {
                              if (s == failing) return os_error(EIO);
                              return {};
                          }};
        auto written = write_staged(plan, "new");
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.message(), "Input/output error (os error 5)");
        EXPECT_EQ(slurp(dir.path() / "record.json"), "old");
        EXPECT_FALSE(fs::exists(plan.staging));
    }
}

TEST(Files, AFailedDirectoryFlushIsReportedWithTheNewContentInPlace) {
    temp_dir dir;
    // The directory flush fails only after the rename, so the write reports an error while the
    // target already holds the new content.
    staged_write plan{dir.path() / ".tmp-3.part", dir.path() / "t", true, [](write_step s) -> status {
                          if (s == write_step::flush_directory) return os_error(EIO);
                          return {};
                      }};
    EXPECT_FALSE(write_staged(plan, "new").ok());
    EXPECT_EQ(slurp(dir.path() / "t"), "new");
}

TEST(Files, StagedWriteRefusesAnExistingStagingName) {
    temp_dir dir;
    std::ofstream(dir.path() / ".tmp-4.part") << "someone else's";
    // An existing staging file is refused with EEXIST, and the other file's content is left
    // unchanged.
    staged_write plan{dir.path() / ".tmp-4.part", dir.path() / "t", false, {}};
    EXPECT_EQ(write_staged(plan, "x").error().errno_value, EEXIST);
    EXPECT_EQ(slurp(dir.path() / ".tmp-4.part"), "someone else's");
}

TEST(Files, ReadUpToStopsAtTheLimit) {
    temp_dir dir;
    std::ofstream(dir.path() / "f") << std::string(200000, 'x');
    auto fd = open(dir.path() / "f", O_RDONLY);
    ASSERT_TRUE(fd.ok());
    // Asked for 100001 bytes of a 200000-byte file, the read returns exactly the limit.
    auto bytes = read_up_to(fd->get(), 100001);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->size(), 100001u);
}

}  // namespace
}  // namespace velt::files
