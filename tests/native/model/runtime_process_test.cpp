// The process layer: spawn, whole-line events, termination, descriptors, kill through the pidfd.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

extern "C" {
#include <sys/pidfd.h>
}

#include <gtest/gtest.h>

#include "model/runtime_process.hpp"
#include "support/files.hpp"

namespace process = velt::model_runtime::process;
using kind = process::event::kind;

namespace {

// The build passes the child program's path as VELT_TEST_CHILD. The tests below run it with a
// first argument that picks its behaviour.
const std::filesystem::path k_child_program = VELT_TEST_CHILD;

// A failed spawn is turned into an exception carrying the system text, so a test stops at once
// instead of using an empty result. By default the child gets this process's own environment.
process::spawned start(std::vector<std::string> args,
                       const std::vector<std::string>& environment = process::current_environment()) {
    auto s = process::spawn(k_child_program, args, environment);
    if (!s) throw std::runtime_error(s.message());
    return std::move(*s);
}

// Every event until the channel closes.
std::vector<process::event> drain(process::event_channel& events) {
    std::vector<process::event> all;
    while (auto e = events.next()) all.push_back(std::move(*e));
    return all;
}

// Collects the data of events of one kind in arrival order, so stdout and stderr can be compared
// separately from each other and from the termination.
std::vector<std::string> chunks(const std::vector<process::event>& all, kind type) {
    std::vector<std::string> out;
    for (const auto& e : all)
        if (e.type == type) out.push_back(e.data);
    return out;
}

// Blocks until the child has exited, without collecting its exit status: a pidfd of its own
// becomes readable at the exit. False when that does not happen within `limit_ms`.
bool wait_for_exit_uncollected(std::uint32_t pid, int limit_ms) {
    // The pidfd opened here is separate from the process layer's own and does not reap the child,
    // so the layer can still collect the exit status later. If pidfd_open fails, the result is
    // false.
    const velt::files::unique_fd fd(::pidfd_open(static_cast<pid_t>(pid), 0));
    if (!fd) return false;
    pollfd p{fd.get(), POLLIN, 0};
    int rc;
    // Each retry after EINTR restarts the whole limit, so the total wait can be longer than
    // limit_ms.
    do {
        rc = ::poll(&p, 1, limit_ms);
    } while (rc < 0 && errno == EINTR);
    // With a single pollfd, rc is 1 only when that pidfd is ready. A result of 0 means the limit
    // ran out.
    return rc == 1 && (p.revents & POLLIN) != 0;
}

// Tests require the termination to be the last event, after all output, not merely somewhere in
// the list.
const process::event& termination(const std::vector<process::event>& all) {
    if (all.empty() || all.back().type != kind::terminated)
        throw std::runtime_error("the last event is not the termination");
    return all.back();
}

}  // namespace

// The child writes "par", then "tial\n" with a lone lead byte, then the byte that ends that
// character. The expected pieces show output is held until a line feed, so neither the line nor
// the character is split. The last "tail" has no line feed and still arrives when the stream ends.
TEST(Process, LinesArriveWholeAndTheExitCodeLast) {
    auto s = start({"lines"});
    const auto all = drain(s.events);
    // A line cut between two writes, and a character cut between two writes, arrive whole.
    EXPECT_EQ(chunks(all, kind::stdout_chunk),
              (std::vector<std::string>{"first\n", "second\r\n", "partial\n", "\xC3\xA8 fine\n", "tail"}));
    EXPECT_EQ(chunks(all, kind::stderr_chunk), std::vector<std::string>{"err line\n"});
    EXPECT_TRUE(chunks(all, kind::error).empty());
    const auto& end = termination(all);
    EXPECT_EQ(end.code, 3);
    EXPECT_EQ(end.signal, std::nullopt);
    // Once the terminated event has been read, next() keeps returning empty.
    EXPECT_EQ(s.events.next(), std::nullopt) << "the channel stays closed";
}

// The child raises SIGTERM without a handler, so it ends by the signal and has no exit code.
TEST(Process, SignalEndsAreReportedWithoutACode) {
    auto s = start({"signal", std::to_string(SIGTERM)});
    const auto all = drain(s.events);
    const auto& end = termination(all);
    EXPECT_EQ(end.code, std::nullopt);
    EXPECT_EQ(end.signal, SIGTERM);
}

TEST(Process, KillSendsSigkillThroughThePidfd) {
    auto s = start({"sleep"});
    EXPECT_GT(s.handle.pid(), 0u);
    // The child in "sleep" mode waits for ever, so only this kill can end it, and it is reported
    // as SIGKILL.
    ASSERT_TRUE(s.handle.kill());
    const auto all = drain(s.events);
    const auto& end = termination(all);
    EXPECT_EQ(end.code, std::nullopt);
    EXPECT_EQ(end.signal, SIGKILL);
}

TEST(Process, KillAfterTheExitStatusWasCollectedSucceeds) {
    // The child's raise of signal 0 delivers nothing, so it returns 0 normally, as the expected
    // code shows.
    auto s = start({"signal", "0"});
    const auto all = drain(s.events);
    const auto& end = termination(all);
    EXPECT_EQ(end.code, 0);
    // The status has already been collected here, because drain returned only after the
    // termination. A kill at that point must still report success.
    const auto kill = s.handle.kill();
    EXPECT_TRUE(kill) << kill.message();
}

TEST(Process, KillOfAnEndedButUncollectedChildSucceeds) {
    auto s = start({"signal", "0"});
    // The child has ended, but its status has not yet been collected by the layer. The 60-second
    // limit only bounds a hung test.
    ASSERT_TRUE(wait_for_exit_uncollected(s.handle.pid(), 60'000)) << "the child did not exit within 60 s";
    const auto kill = s.handle.kill();
    EXPECT_TRUE(kill) << kill.message();
    // The child had exited with 0 before the kill, so the kill does not turn it into a SIGKILL
    // end.
    EXPECT_EQ(termination(drain(s.events)).code, 0);
}

TEST(Process, TheChildInheritsOnlyItsThreePipes) {
    // A descriptor of this process without close-on-exec must still not reach the child.
    velt::files::unique_fd leaky(::open("/dev/null", O_RDONLY));
    // A number of 3 or more shows a new descriptor beyond the standard three. It is opened without
    // O_CLOEXEC, so only the spawn's own closing keeps it from the child.
    ASSERT_GE(leaky.get(), 3);
    auto s = start({"fds"});
    const auto all = drain(s.events);
    // The descriptor is closed only after the child has ended, so it was open for the whole spawn.
    leaky.reset();
    EXPECT_EQ(chunks(all, kind::stdout_chunk), (std::vector<std::string>{"0\n", "1\n", "2\n"}));
    EXPECT_EQ(termination(all).code, 0);
}

TEST(Process, TheChildGetsTheGivenEnvironmentAndTheWorkingDirectory) {
    ::setenv("VELT_PROCESS_TEST_VALUE", "valore è", 1);
    struct env_case {
        const char* name;
        std::vector<std::string> environment;
        std::string seen;
    };
    // The cases are: inherit this process's environment, replace it entirely, and give none at
    // all. In the last case getenv returns null and the child prints "(unset)".
    const std::vector<env_case> cases = {
        {"this process's", process::current_environment(), "valore è"},
        {"another", {"VELT_PROCESS_TEST_VALUE=dato", "ALTRO=1"}, "dato"},
        {"an empty one", {}, "(unset)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = start({"env", "VELT_PROCESS_TEST_VALUE"}, c.environment);
        const auto all = drain(s.events);
        // The second line is the child's working directory, which must equal this test's, so spawn
        // does not change it.
        EXPECT_EQ(chunks(all, kind::stdout_chunk),
                  (std::vector<std::string>{c.seen + "\n", std::filesystem::current_path().string() + "\n"}));
    }
}

TEST(Process, DroppingTheHandleClosesStandardInputAndSendsNoSignal) {
    auto s = start({"stdin"});
    { process::child dropped = std::move(s.handle); }
    const auto all = drain(s.events);
    EXPECT_EQ(chunks(all, kind::stdout_chunk), std::vector<std::string>{"eof\n"});
    EXPECT_EQ(termination(all).code, 0);
    EXPECT_EQ(termination(all).signal, std::nullopt);
}

TEST(Process, LongLinesArriveInPiecesCutAtCharacters) {
    // 70,000 bytes of two-byte characters and no line feed: one piece of at most 64 KiB that ends
    // on a character boundary, then the rest at the end of the stream.
    std::string line;
    for (int i = 0; i < 35000; ++i) line += "\xC3\xA8";
    auto s = start({"long"});
    const auto out = chunks(drain(s.events), kind::stdout_chunk);
    // 70,000 bytes exceed 65,536, so exactly one cut is expected. Every character is two bytes, so
    // an even first size means the cut fell between characters. For example, 65,536 is allowed.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_LE(out[0].size(), 64u * 1024u);
    EXPECT_EQ(out[0].size() % 2, 0u);
    EXPECT_EQ(out[0] + out[1], line);
}

TEST(Process, SpawnFailureCarriesTheSystemText) {
    // A path that does not exist, with no arguments and an empty environment, must make spawn
    // itself fail.
    auto s = process::spawn("/nonexistent/velt/llama-server", {}, {});
    ASSERT_FALSE(s);
    // The message is the system's error text followed by "(os error N)".
    EXPECT_EQ(s.message(), "No such file or directory (os error 2)");
}

TEST(Process, ProgramsResolveBesideTheExecutable) {
    auto dir = process::executable_directory();
    ASSERT_TRUE(dir) << dir.message();
    // The test binary's own directory must be the one that holds the child program, as the build
    // places them.
    EXPECT_EQ(*dir, std::filesystem::path(VELT_TEST_CHILD).parent_path());
    auto program = process::resolve_program("llama-server", *dir);
    ASSERT_TRUE(program);
    EXPECT_EQ(*program, *dir / "llama-server");
    // An empty directory has no parent to resolve against, and the result is an error with this
    // text.
    auto none = process::resolve_program("llama-server", {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.message(), "current executable path has no parent");
}

TEST(Process, EachSpawnHasItsOwnIdentity) {
    auto a = start({"signal", "0"});
    auto b = start({"signal", "0"});
    // The handle and the channel of one spawn share a serial, and two spawns get different
    // serials.
    EXPECT_EQ(a.handle.serial(), a.events.serial());
    EXPECT_NE(a.handle.serial(), b.handle.serial());
    // Both channels are drained so both children are collected before the test ends.
    drain(a.events);
    drain(b.events);
}
