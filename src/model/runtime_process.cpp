/*
 * Starts a program with its three standard streams on pipes and returns two objects sharing one
 * core record: a child handle that kills through a pidfd, and an event channel that turns the
 * child's output and exit into a queue of events. The channel polls both output pipes and the
 * pidfd together and splits output into line-sized chunks. When the pidfd shows the exit, it
 * drains the pipes, collects the status with waitid, marks the core reaped and closes. Kill and
 * the core's destructor check that reaped flag, so after collection neither one touches a process
 * id that may have been reused.
 */
#include "model/runtime_process.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <deque>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <sys/pidfd.h>
}

#include "support/files.hpp"

// The process environment array; current_environment copies it entry by entry up to its null
// terminator.
extern char** environ;

namespace velt::model_runtime::process {

namespace {

// The largest piece of a line without a line feed that is held back. split_lines sends longer runs
// in pieces of at most this size, so a child that never prints a line feed cannot grow a buffer
// without bound.
constexpr std::size_t k_max_piece = 64 * 1024;
// Source of spawn serials. It starts at 1, so the 0 of a default core never belongs to a spawned
// child, and it is atomic so concurrent spawns still get distinct values.
std::atomic<std::uint64_t> next_serial{1};

// Length of the longest prefix of `bytes` that does not end inside a UTF-8 sequence.
std::size_t character_boundary(std::string_view bytes) {
    std::size_t end = bytes.size();
    // Counts up to three trailing continuation bytes (10xxxxxx), the most a four-byte sequence can
    // have after its lead byte.
    std::size_t back = 0;
    while (back < 3 && back < end &&
           (static_cast<unsigned char>(bytes[end - 1 - back]) & 0xC0) == 0x80)
        ++back;
    // Every byte is a continuation byte, so there is no lead byte to cut before and the whole
    // string is kept.
    if (back == end) return end;
    const unsigned char lead = static_cast<unsigned char>(bytes[end - 1 - back]);
    // The lead byte's top bits give the sequence length; a byte below 0xC0 counts as a character
    // on its own.
    std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // For an incomplete sequence the cut falls just before its lead byte. Example: bytes 61 E2 82
    // give back 1, and lead E2 needs 3 > 2, so the result is 1. A lead byte at index 0 keeps the
    // whole string, so the result is never 0.
    if (need > back + 1 && end - 1 - back > 0) return end - 1 - back;
    return end;
}

}  // namespace

namespace detail {

// Shared through shared_ptr by a child handle and its event channel, so the pidfd stays open and
// the reaped flag stays visible until both are dropped.
struct core {
    pid_t pid = -1;
    files::unique_fd pidfd;
    // Set by the channel once waitid has collected the status. From then on the pid may be reused,
    // so kill and the destructor must not act on it.
    std::atomic<bool> reaped{false};
    std::uint64_t serial = 0;

    ~core() {
        // Collect a child that ended after its channel was dropped; a running one is left alone.
        if (!reaped.load() && pidfd) {
            siginfo_t info{};
            // WNOHANG collects a child that has already ended, so no zombie remains; a child that
            // is still running is not waited for and is not collected by this object.
            waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG);
        }
    }
};

}  // namespace detail

// The only friend of child and event_channel, so only spawn can build them around a core.
struct spawn_access {
    static child make_child(std::shared_ptr<detail::core> c, files::unique_fd stdin_write) {
        return child(std::move(c), std::move(stdin_write));
    }
    static event_channel make_events(std::shared_ptr<detail::core> c, files::unique_fd out,
                                     files::unique_fd err);
};

// ---- child ----

child::child(std::shared_ptr<detail::core> core, files::unique_fd stdin_write)
    : m_core(std::move(core)), m_stdin(std::move(stdin_write)) {}

child::child(child&& other) noexcept = default;

child& child::operator=(child&& other) noexcept = default;

child::~child() = default;

std::uint32_t child::pid() const { return static_cast<std::uint32_t>(m_core->pid); }

std::uint64_t child::serial() const { return m_core->serial; }

status child::kill() {
    // A moved-from handle has no core, and a child that has been collected needs no signal.
    if (!m_core || m_core->reaped.load()) return {};
    // The signal goes to the process the pidfd was opened for, never to a later process that got
    // the same id.
    if (pidfd_send_signal(m_core->pidfd.get(), SIGKILL, nullptr, 0) == 0) return {};
    const int err = errno;
    if (err == ESRCH) return {};  // already ended and collected
    return os_error(err);
}

// ---- event channel ----

struct event_channel::state {
    std::shared_ptr<detail::core> core;
    files::unique_fd out[2];  // stdout, stderr read ends (non-blocking)
    // Bytes of stream i received since its last line feed.
    std::string partial[2];
    std::deque<event> pending;
    // Set when the pidfd became readable (the child ended) or after a poll failure; next then
    // calls collect_exit instead of polling.
    bool exited = false;
    // Set by collect_exit; next answers nullopt once pending is empty.
    bool closed = false;

    static event::kind stream_kind(int i) {
        return i == 0 ? event::kind::stdout_chunk : event::kind::stderr_chunk;
    }

    void push_chunk(int i, std::string bytes) {
        pending.push_back(event{stream_kind(i), std::move(bytes), std::nullopt, std::nullopt});
    }

    void split_lines(int i) {
        std::string& buf = partial[i];
        std::size_t start = 0;
        for (;;) {
            const std::size_t lf = buf.find('\n', start);
            if (lf == std::string::npos) break;
            // Each complete line goes out with its line feed, and the remainder stays in the
            // buffer. Example: a buffer "ab\ncd" gives the event "ab\n" and keeps "cd".
            push_chunk(i, buf.substr(start, lf + 1 - start));
            start = lf + 1;
        }
        buf.erase(0, start);
        // A remainder of at least 64 KiB is sent in pieces that end on a character boundary.
        // character_boundary never returns 0 here, so each pass shortens the buffer.
        while (buf.size() >= k_max_piece) {
            std::size_t cut = character_boundary(std::string_view(buf).substr(0, k_max_piece));
            push_chunk(i, buf.substr(0, cut));
            buf.erase(0, cut);
        }
    }

    void finish_stream(int i) {
        // The unterminated last piece becomes an event, and resetting the descriptor drops the
        // stream from later polls.
        if (!partial[i].empty()) push_chunk(i, std::exchange(partial[i], {}));
        out[i].reset();
    }

    // Reads what is available on stream `i`; at end of file or on an error the stream ends.
    void read_stream(int i) {
        char buffer[16384];
        for (;;) {
            // The descriptor is non-blocking, so this loop drains the pipe and stops at EAGAIN
            // instead of waiting.
            const ssize_t n = ::read(out[i].get(), buffer, sizeof buffer);
            if (n > 0) {
                partial[i].append(buffer, static_cast<std::size_t>(n));
                split_lines(i);
                continue;
            }
            if (n == 0) {
                finish_stream(i);
                return;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            const int err = errno;
            finish_stream(i);
            // The stream is closed before its error event, so it is never polled again.
            pending.push_back(event{event::kind::error, os_error_text(err), std::nullopt, std::nullopt});
            return;
        }
    }

    void collect_exit() {
        for (int i = 0; i < 2; ++i)
            if (out[i]) {
                // Reads what remains after the exit, so the last output is queued ahead of the
                // termination event.
                read_stream(i);
                if (out[i]) finish_stream(i);  // a descendant may still hold the pipe open
            }
        siginfo_t info{};
        int rc;
        do {
            // A blocking wait: the pidfd was readable, so the child has already ended. The call is
            // retried on EINTR.
            rc = waitid(P_PIDFD, static_cast<id_t>(core->pidfd.get()), &info, WEXITED);
        } while (rc != 0 && errno == EINTR);
        // When waitid fails, no termination event is queued, but the channel closes either way.
        if (rc == 0) {
            // Marked before the event is queued, so any later kill sends nothing.
            core->reaped.store(true);
            event e{event::kind::terminated, {}, std::nullopt, std::nullopt};
            // For CLD_EXITED, si_status is the exit code; for a killed or dumped child, it is the
            // signal number.
            if (info.si_code == CLD_EXITED)
                e.code = info.si_status;
            else
                e.signal = info.si_status;
            pending.push_back(std::move(e));
        }
        closed = true;
    }

    void wait_for_more() {
        // Holds at most the two streams and the pidfd; streams maps each poll slot back to its
        // stream index.
        pollfd fds[3];
        int streams[3];
        nfds_t n = 0;
        for (int i = 0; i < 2; ++i)
            if (out[i]) {
                fds[n] = pollfd{out[i].get(), POLLIN, 0};
                streams[n++] = i;
            }
        const nfds_t pid_index = n;
        // The pidfd is always polled and always last, which is how pid_index locates it.
        fds[n++] = pollfd{core->pidfd.get(), POLLIN, 0};
        // No time-out: this blocks until there is output, an end of file or the child's end. On
        // EINTR it returns to next, which polls again.
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) return;
            const int err = errno;
            pending.push_back(event{event::kind::error, os_error_text(err), std::nullopt, std::nullopt});
            exited = true;  // collect what can be collected rather than spin
            return;
        }
        // Output is read before exited is set, so chunks seen in the same poll as the exit are
        // queued ahead of the termination.
        for (nfds_t k = 0; k < pid_index; ++k)
            if (fds[k].revents != 0) read_stream(streams[k]);
        if (fds[pid_index].revents != 0) exited = true;
    }
};

event_channel spawn_access::make_events(std::shared_ptr<detail::core> c, files::unique_fd out,
                                        files::unique_fd err) {
    auto st = std::make_unique<event_channel::state>();
    st->core = std::move(c);
    st->out[0] = std::move(out);
    st->out[1] = std::move(err);
    // read_stream drains until EAGAIN, which only works on non-blocking read ends.
    for (auto& fd : st->out) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    return event_channel(std::move(st));
}

event_channel::event_channel(std::unique_ptr<state> s) : m_state(std::move(s)) {}
event_channel::event_channel(event_channel&&) noexcept = default;
event_channel& event_channel::operator=(event_channel&&) noexcept = default;
event_channel::~event_channel() = default;

std::uint64_t event_channel::serial() const { return m_state->core->serial; }

// Queued events are handed out before the closed check, so the events collect_exit queued are
// still delivered.
std::optional<event> event_channel::next() {
    state& s = *m_state;
    for (;;) {
        if (!s.pending.empty()) {
            event e = std::move(s.pending.front());
            s.pending.pop_front();
            return e;
        }
        if (s.closed) return std::nullopt;
        if (s.exited)
            s.collect_exit();
        else
            s.wait_for_more();
    }
}

// ---- resolution and spawn ----

result<std::filesystem::path> executable_directory() {
    std::error_code ec;
    // /proc/self/exe links to the running executable's path; a failure is returned as the system
    // error.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return os_error(ec.value());
    if (!exe.has_parent_path()) return fail("current executable path has no parent");
    return exe.parent_path();
}

result<std::filesystem::path> resolve_program(std::string_view name,
                                              const std::filesystem::path& directory) {
    if (directory.empty()) return fail("current executable path has no parent");
    // Only joins the two paths; a missing file shows up as the spawn's error.
    return directory / std::filesystem::path(std::string(name));
}

namespace {

struct pipe_pair {
    files::unique_fd read, write;
};

result<pipe_pair> make_pipe() {
    int fds[2];
    // Both ends are close-on-exec so no other child inherits them. The child gets its ends through
    // dup2, and the copies on 0–2 are not close-on-exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
    return pipe_pair{files::unique_fd(fds[0]), files::unique_fd(fds[1])};
}

// posix_spawn's attributes and file actions, destroyed on every path.
struct spawn_setup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    // Each flag is set only after its init succeeded, so the destructor destroys only what exists.
    bool have_actions = false, have_attr = false;
    ~spawn_setup() {
        if (have_actions) posix_spawn_file_actions_destroy(&actions);
        if (have_attr) posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

std::vector<std::string> current_environment() {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
    return entries;
}

result<spawned> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment) {
    // On in, the child reads and this process keeps the write end; on out and err it is the
    // reverse.
    auto in = make_pipe();
    if (!in) return in.error();
    auto out = make_pipe();
    if (!out) return out.error();
    auto err = make_pipe();
    if (!err) return err.error();

    spawn_setup setup;
    int rc = posix_spawn_file_actions_init(&setup.actions);
    if (rc != 0) return os_error(rc);
    setup.have_actions = true;
    rc = posix_spawnattr_init(&setup.attr);
    if (rc != 0) return os_error(rc);
    setup.have_attr = true;

    // Puts the child's pipe ends on 0, 1 and 2, then closes every descriptor from 3 up in the
    // child.
    if ((rc = posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), 0)) != 0 ||
        (rc = posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), 1)) != 0 ||
        (rc = posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), 2)) != 0 ||
        (rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) != 0)
        return os_error(rc);

    // The child starts with no blocked signals and SIGPIPE at its default action, whatever this
    // process ignores or blocks.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if ((rc = posix_spawnattr_setsigmask(&setup.attr, &empty)) != 0 ||
        (rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults)) != 0 ||
        (rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) != 0)
        return os_error(rc);

    std::vector<std::string> argv_text;
    argv_text.reserve(args.size() + 1);
    // argv[0] is the program's full path.
    argv_text.push_back(program.string());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken after argv_text is complete, so no reallocation can move the strings
    // they point into.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    // posix_spawn takes char* const[] but does not write through these pointers.
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn, not posix_spawnp: there is no PATH search and the path is used as given. It
    // returns the error number instead of setting errno.
    rc = posix_spawn(&pid, argv_text[0].c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) return os_error(rc);

    // The child is not collected by anyone else, so its process id cannot be reused before the
    // pidfd refers to it.
    auto core = std::make_shared<detail::core>();
    core->pid = pid;
    core->serial = next_serial.fetch_add(1);
    files::unique_fd pidfd(pidfd_open(pid, 0));
    if (!pidfd) {
        // errno is saved before kill and waitpid can change it. Without a pidfd the child could
        // not be killed safely later or collected by a channel, so it is killed and reaped here.
        const int e = errno;
        ::kill(pid, SIGKILL);
        int ignored;
        ::waitpid(pid, &ignored, 0);
        return os_error(e);
    }
    core->pidfd = std::move(pidfd);

    // The child's pipe ends (in->read, out->write, err->write) close when this function returns;
    // if this process kept those write ends, the output streams would never reach end of file.
    return spawned{spawn_access::make_child(core, std::move(in->write)),
                   spawn_access::make_events(core, std::move(out->read), std::move(err->read))};
}

}  // namespace velt::model_runtime::process
