/*
 * Wraps POSIX descriptor calls so that each turns errno into a status, retrying EINTR where the
 * call may be repeated, and builds the staged write on top of them. write_staged creates the
 * staging file and hands its descriptor to write_and_close, which writes, optionally fsyncs and
 * closes it. write_staged then renames the staging file over the target and, when flushing, fsyncs
 * the directory. The optional hook is asked before each step, and a failure it returns stops the
 * sequence at that step.
 */
#include "support/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace velt::files {

void unique_fd::reset(int fd) noexcept {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

// Releasing first leaves the object at -1 whatever close returns, so a second close or the
// destructor does nothing; EINTR counts as success because the descriptor is already gone.
status unique_fd::close() {
    int fd = release();
    if (fd < 0) return {};
    // Linux releases the descriptor even when close fails; never retry it.
    if (::close(fd) != 0 && errno != EINTR) return os_error(errno);
    return {};
}

result<unique_fd> open(const std::filesystem::path& path, int flags, mode_t mode) {
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return unique_fd(fd);
        if (errno != EINTR) return os_error(errno);
    }
}

status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) return fail("failed to write whole buffer");  // never loop on a write that takes nothing
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

result<std::string> read_up_to(int fd, std::size_t limit) {
    std::string out;
    char buffer[65536];
    while (out.size() < limit) {
        // Capping each read at what is still allowed keeps the result at most `limit` bytes; a
        // limit of 0 returns an empty string without reading.
        std::size_t want = std::min(sizeof buffer, limit - out.size());
        ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        // A read of 0 bytes is end of file, so a shorter file returns what it had.
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

status sync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return os_error(errno);
    }
    return {};
}

status sync_directory(const std::filesystem::path& directory) {
    auto fd = open(directory, O_RDONLY | O_DIRECTORY);
    if (!fd) return fd.error();
    return sync_fd(fd->get());
}

std::string_view step_name(write_step step) {
    switch (step) {
        case write_step::create: return "create";
        case write_step::write: return "write";
        case write_step::flush: return "flush";
        case write_step::close: return "close";
        case write_step::rename: return "rename";
        case write_step::flush_directory: return "flush_directory";
    }
    // Reached only for a value outside the listed enumerators.
    return "unknown";
}

namespace {

status run_hook(const staged_write& plan, write_step step) {
    if (!plan.hook) return {};
    return plan.hook(step);
}

// The descriptor is taken by value, so any early return closes it through the destructor.
status write_and_close(const staged_write& plan, unique_fd fd, std::string_view bytes) {
    if (auto s = run_hook(plan, write_step::write); !s) return s;
    if (auto s = write_all(fd.get(), bytes); !s) return s;
    if (plan.flush) {
        if (auto s = run_hook(plan, write_step::flush); !s) return s;
        if (auto s = sync_fd(fd.get()); !s) return s;
    }
    if (auto s = run_hook(plan, write_step::close); !s) return s;
    return fd.close();
}

}  // namespace

status write_staged(const staged_write& plan, std::string_view bytes) {
    if (auto s = run_hook(plan, write_step::create); !s) return s;
    // O_EXCL makes a leftover staging file fail the create with EEXIST instead of being reused;
    // this return comes before the removal below, so that file is left as it was.
    auto fd = open(plan.staging, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!fd) return fd.error();

    status written = write_and_close(plan, std::move(*fd), bytes);
    if (written) written = run_hook(plan, write_step::rename);
    // rename(2) replaces the target in one step, so a reader sees either the old file or the new
    // one.
    if (written && ::rename(plan.staging.c_str(), plan.target.c_str()) != 0) written = os_error(errno);
    if (!written) {
        // unlink may change errno; restoring it leaves the caller the errno of the step that
        // failed.
        int saved = errno;
        ::unlink(plan.staging.c_str());
        errno = saved;
        return written;
    }
    if (!plan.flush) return {};
    // The staging name no longer exists after the rename, so a failure from here on has nothing to
    // remove and is only reported.
    if (auto s = run_hook(plan, write_step::flush_directory); !s) return s;
    return sync_directory(plan.target.parent_path());
}

}  // namespace velt::files
