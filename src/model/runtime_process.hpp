#pragma once
// Child processes of the back end: a program shipped beside the executable, started with the
// environment its caller gives (normally built from `current_environment()`), the application's
// working directory and three pipes for its standard streams.
//
//   auto program = resolve_program("llama-server", *executable_directory());
//   auto spawned = spawn(*program, {"-m", path, ...}, current_environment());
//   spawned->events.next();   // output lines, errors, then the termination, then nullopt
//   spawned->handle.kill();   // SIGKILL through the pidfd
//
// Descriptors: every descriptor of the application is close-on-exec, and the spawn closes every
// descriptor from 3 up in the child as well, so the child inherits its three pipes and nothing
// else (a leaked lock-file descriptor would keep a lock for the child's whole life).
//
// Output arrives in whole lines: each output event carries one line with its line feed (a
// carriage return before it is kept), or the last piece of a stream that ended without one, or a
// piece of 64 KiB of a longer line cut at a character boundary. A pipe read therefore never
// splits a line or a UTF-8 character between two events.
//
// The kill goes through a pidfd, so a recycled process id is never signalled; once the exit
// status has been collected (by the event channel) the kill succeeds without sending anything.
// Dropping the handle closes the child's standard input and sends no signal.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.hpp"
#include "support/result.hpp"

namespace velt::model_runtime::process {

struct event {
    enum class kind { stdout_chunk, stderr_chunk, error, terminated };
    kind type = kind::error;
    std::string data;                   // the chunk's bytes, or the error text
    std::optional<std::int32_t> code;   // terminated: the exit code, when the child exited
    std::optional<std::int32_t> signal; // terminated: the signal that ended the child
};

namespace detail {
struct core;
}

// The owned child. Move-only; dropping it closes the write end of the child's standard input.
class child {
public:
    child(child&&) noexcept;
    child& operator=(child&&) noexcept;
    ~child();

    std::uint32_t pid() const;
    // Identity of this spawn, shared with its event channel (never reused within the process).
    std::uint64_t serial() const;
    // SIGKILL through the pidfd; succeeds without a signal once the exit status was collected.
    status kill();

private:
    friend struct spawn_access;
    child(std::shared_ptr<detail::core> core, files::unique_fd stdin_write);
    std::shared_ptr<detail::core> m_core;
    files::unique_fd m_stdin;
};

// The receiving end of a child's events; read from one thread at a time.
class event_channel {
public:
    event_channel(event_channel&&) noexcept;
    event_channel& operator=(event_channel&&) noexcept;
    ~event_channel();

    // Blocks until the next event. After the termination event (or when the exit status cannot
    // be collected) the channel is closed and every later call answers nullopt.
    std::optional<event> next();
    std::uint64_t serial() const;

private:
    friend struct spawn_access;
    struct state;
    explicit event_channel(std::unique_ptr<state> s);
    std::unique_ptr<state> m_state;
};

struct spawned {
    child handle;
    event_channel events;
};

// The directory of the running executable (from /proc/self/exe).
result<std::filesystem::path> executable_directory();

// The program `name` in `directory`. Fails when `directory` is empty; whether the file exists is
// found out by the spawn.
result<std::filesystem::path> resolve_program(std::string_view name,
                                              const std::filesystem::path& directory);

// This process's environment, "NAME=value" entries in their order.
std::vector<std::string> current_environment();

// Starts `program` with `args` (argv[0] is the program's path) and exactly the "NAME=value"
// entries of `environment`. The failure text is the system's ("No such file or directory (os
// error 2)").
result<spawned> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment);

}  // namespace velt::model_runtime::process
