#pragma once
// File descriptors and the one staged-write routine shared by the knowledge store and the model
// installation.
//
// Every descriptor opened here is close-on-exec, so a child process inherits none of them.
//
// Staged write (`write_staged`), its `write_step`s in the order they run, with its commit point:
//   create           the staging file beside the target, exclusively (mode 0666 before the umask)
//   write            all bytes
//   flush            fsync the file                       (when `flush`)
//   close            and check the close
//   rename           staging -> target                    <- commit point: old or new, never mixed
//   flush_directory  fsync the directory                  (when `flush`)
// A failure before the rename removes the staging file; the target is untouched. A failure of the
// directory flush is reported, but the new content is already in place.
//
// `hook` is a test seam: called before each step, a failure it returns becomes that step's
// failure (and it may end the process to simulate a crash). Production code leaves it empty.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <dirent.h>
#include <sys/types.h>

#include "support/result.hpp"

namespace velt::files {

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) noexcept : m_fd(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd&& other) noexcept : m_fd(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    int get() const noexcept { return m_fd; }
    explicit operator bool() const noexcept { return m_fd >= 0; }
    int release() noexcept {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept;
    // Closes now and reports a failed close (data may not have reached the file).
    status close();

private:
    int m_fd = -1;
};

// The owner of a directory stream (opendir(3), fdopendir(3)): closes it with closedir(3).
struct dir_closer {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using unique_dir = std::unique_ptr<DIR, dir_closer>;

// open(2) with O_CLOEXEC added and EINTR retried.
result<unique_fd> open(const std::filesystem::path& path, int flags, mode_t mode = 0666);

status write_all(int fd, std::string_view bytes);

// Reads until end of file or until `limit` bytes were read (a caller that must detect an
// oversized file asks for its limit plus one).
result<std::string> read_up_to(int fd, std::size_t limit);

status sync_fd(int fd);
status sync_directory(const std::filesystem::path& directory);

enum class write_step { create, write, flush, close, rename, flush_directory };
std::string_view step_name(write_step step);
using step_hook = std::function<status(write_step)>;

struct staged_write {
    std::filesystem::path staging;  // must be in the target's directory
    std::filesystem::path target;
    bool flush = true;
    step_hook hook;
};

status write_staged(const staged_write& plan, std::string_view bytes);

}  // namespace velt::files
