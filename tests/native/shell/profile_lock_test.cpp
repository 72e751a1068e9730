// One running Velt per profile: the lock on the profile's data directory.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "shell/profile_lock.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace velt::shell {
namespace {

std::string message_of(const result<profile_lock>& r) { return r ? "locked" : r.message(); }

TEST(ProfileLock, OneHolderAtATimeAndFreeOnceReleased) {
    test::temp_dir tmp;
    const std::filesystem::path data = tmp.path() / "data" / "app.velt.local";
    std::optional<result<profile_lock>> first = lock_profile(data);  // the directory is made
    ASSERT_TRUE(first->ok()) << first->message();
    EXPECT_TRUE(std::filesystem::is_regular_file(data / ".instance.lock"));
    EXPECT_EQ(message_of(lock_profile(data)), "Velt è già aperto su questo profilo");
    EXPECT_EQ(message_of(lock_profile(tmp.path() / "other")), "locked");
    first.reset();
    EXPECT_EQ(message_of(lock_profile(data)), "locked");
}

TEST(ProfileLock, TheLockOfAKilledHolderIsFree) {
    test::temp_dir tmp;
    const std::filesystem::path data = tmp.path() / "data";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        auto held = lock_profile(data);
        const char answer = held ? 'y' : 'n';
        (void)!::write(ready[1], &answer, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(answer, 'y');
    EXPECT_EQ(message_of(lock_profile(data)), "Velt è già aperto su questo profilo");
    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_EQ(message_of(lock_profile(data)), "locked");
}

TEST(ProfileLock, AChildProgramNeverInheritsTheHolding) {
    test::temp_dir tmp;
    const std::filesystem::path data = tmp.path() / "data";
    std::optional<result<profile_lock>> held = lock_profile(data);
    ASSERT_TRUE(held->ok()) << held->message();
    pid_t child = 0;
    char program[] = "/bin/sleep", seconds[] = "600";
    char* argv[] = {program, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&child, program, nullptr, nullptr, argv, environ), 0);
    held.reset();
    // posix_spawn returns once the child has run its program, so its copies of close-on-exec
    // descriptors are closed by then: the lock is free while the child sleeps on (an inherited
    // holding would keep it until the child ends).
    EXPECT_TRUE(lock_profile(data).ok());
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0);  // still running
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
}

TEST(ProfileLock, AProfileThatCannotBeLockedSaysWhere) {
    test::temp_dir tmp;
    const std::string file = tmp.file("plain-file");
    EXPECT_EQ(message_of(lock_profile(file)),
              "Blocco del profilo non riuscito (" + file + "/.instance.lock): File exists (os error 17)");
    const std::string data = tmp.dir("data");
    tmp.dir("data/.instance.lock");
    EXPECT_EQ(message_of(lock_profile(data)),
              "Blocco del profilo non riuscito (" + data + "/.instance.lock): Is a directory (os error 21)");
}

}  // namespace
}  // namespace velt::shell
