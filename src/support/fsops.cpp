/*
 * Implements the store's file-system steps on raw POSIX calls. Each step that changes the disk
 * first asks the fault plan about its point name (an empty name skips the check), then turns errno
 * into a status. Tree removal works through directory descriptors: remove_tree opens the parent,
 * and remove_entry unlinks the name or, for a directory, opens it without following links and
 * calls remove_below, which lists and removes its entries recursively before the directory itself
 * goes. dir_listing wraps a directory stream and takes entry types from readdir, falling back to
 * fstatat when the type is unknown.
 */
#include "support/fsops.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "support/fault.hpp"

namespace velt::fsops {

namespace {

// 0, or the errno a fault plan injects at this point.
int injected(std::string_view point) { return point.empty() ? 0 : fault::check(point); }

// The fault check runs before the system call, so an injected failure leaves the disk as it was.
status from_call(std::string_view point, int (*call)(const char*, const char*), const path& a, const path& b) {
    if (int e = injected(point)) return os_error(e);
    if (call(a.c_str(), b.c_str()) != 0) return os_error(errno);
    return {};
}

status remove_below(files::unique_fd dir);

// Removes the entry `name` of the open directory `dir_fd`, descending into real directories only.
status remove_entry(int dir_fd, const char* name) {
    // A plain unlinkat removes any non-directory, a symbolic link to a directory included; Linux
    // answers EISDIR only for a real directory.
    if (::unlinkat(dir_fd, name, 0) == 0) return {};
    if (errno != EISDIR) return os_error(errno);
    // If the name has become a symbolic link since the unlink, O_NOFOLLOW makes this open fail
    // rather than enter the link's target.
    files::unique_fd child(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) return os_error(errno);
    if (auto s = remove_below(std::move(child)); !s) return s;
    // Succeeds only when remove_below has left the directory empty.
    if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) return os_error(errno);
    return {};
}

// Empties the open directory `dir`.
status remove_below(files::unique_fd dir) {
    // fdopendir takes over the descriptor only when it succeeds.
    files::unique_dir guard(::fdopendir(dir.get()));
    if (!guard) return os_error(errno);  // `dir` still owns the descriptor and closes it
    (void)dir.release();                 // the stream owns it now
    DIR* d = guard.get();
    for (;;) {
        // readdir returns null both at the end and on error, so errno is cleared beforehand to
        // tell the two apart.
        errno = 0;
        struct dirent* ent = ::readdir(d);
        if (ent == nullptr) {
            if (errno != 0) return os_error(errno);
            return {};
        }
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        // The recursion goes as deep as the tree, with one open stream for each level.
        if (auto s = remove_entry(::dirfd(d), ent->d_name); !s) return s;
        // Entries were removed while listing: start over so none is missed.
        ::rewinddir(d);
    }
}

}  // namespace

result<struct ::stat> lstat_nofollow(const path& p) {
    struct ::stat st {};
    if (::lstat(p.c_str(), &st) != 0) return os_error(errno);
    return st;
}

result<struct ::stat> stat_follow(const path& p) {
    struct ::stat st {};
    if (::stat(p.c_str(), &st) != 0) return os_error(errno);
    return st;
}

status make_directory(const path& p, std::string_view fault_point) {
    if (int e = injected(fault_point)) return os_error(e);
    if (::mkdir(p.c_str(), 0777) != 0) return os_error(errno);
    return {};
}

status mkdir_all(const path& p, std::string_view fault_point) {
    // The fault point is checked once for the whole call, not once per component.
    if (int e = injected(fault_point)) return os_error(e);
    const path& target = p;
    path built;
    for (auto it = target.begin(); it != target.end(); ++it) {
        if (it->empty()) continue;
        built /= *it;
        // Every component is tried from the root down; one that already exists fails with EEXIST
        // and is checked below.
        if (::mkdir(built.c_str(), 0777) == 0) continue;
        int e = errno;
        struct ::stat st {};
        // stat follows links, so an existing link to a directory is accepted as a component.
        if (e == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        // A component that exists but is no directory: its children cannot be made.
        const bool last = std::all_of(std::next(it), target.end(), [](const path& part) { return part.empty(); });
        // For "a/f/b" where "a/f" is a regular file, the rest ("b") is not empty, so the result is
        // ENOTDIR; for "a/f" itself it stays EEXIST. Trailing empty parts from a final slash count
        // as nothing left.
        return os_error(e == EEXIST && !last ? ENOTDIR : e);
    }
    return {};
}

status rename_path(const path& from, const path& to, std::string_view fault_point) {
    return from_call(fault_point, ::rename, from, to);
}

status remove_file(const path& p, std::string_view fault_point) {
    if (int e = injected(fault_point)) return os_error(e);
    if (::unlink(p.c_str()) != 0) return os_error(errno);
    return {};
}

status remove_tree(const path& p, std::string_view fault_point) {
    if (int e = injected(fault_point)) return os_error(e);
    // A bare name has no parent part, so the current directory is used.
    std::string parent = p.parent_path().empty() ? std::string(".") : p.parent_path().string();
    int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0) return os_error(errno);
    files::unique_fd guard(parent_fd);
    // The final name is resolved against the parent descriptor and never followed, so a link at
    // `p` is removed as a link.
    return remove_entry(parent_fd, p.filename().c_str());
}

status write_file(const path& p, std::string_view bytes, std::string_view write_point,
                  std::optional<std::string_view> fsync_point) {
    if (int e = injected(write_point)) return os_error(e);
    // The file is truncated in place, not staged, so a failure or crash part way through leaves it
    // partly written.
    auto fd = files::open(p, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd) return fd.error();
    if (auto s = files::write_all(fd->get(), bytes); !s) return s;
    if (fsync_point) {
        if (int e = injected(*fsync_point)) return os_error(e);
        if (auto s = files::sync_fd(fd->get()); !s) return s;
    }
    return fd->close();
}

result<std::string> canonical(const path& p) {
    // With a null buffer realpath allocates the result itself; the unique_ptr frees it with free
    // on every return.
    std::unique_ptr<char, void (*)(void*)> resolved(::realpath(p.c_str(), nullptr), std::free);
    if (!resolved) return os_error(errno);
    return std::string(resolved.get());
}

result<files::unique_fd> open_read_nofollow(const path& p) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    return files::open(p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
}

result<std::string> descriptor_path(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string out(4096, '\0');
    for (;;) {
        // readlink neither adds a NUL nor reports truncation, so a result that fills the buffer
        // may be cut off; the buffer is doubled (4096, then 8192, and so on) and the read repeated
        // until the result is shorter.
        ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
        if (n < 0) return os_error(errno);
        if (static_cast<std::size_t>(n) < out.size()) {
            out.resize(static_cast<std::size_t>(n));
            return out;
        }
        out.resize(out.size() * 2);
    }
}

entry_kind kind_of(const struct ::stat& st) {
    if (S_ISREG(st.st_mode)) return entry_kind::regular;
    if (S_ISDIR(st.st_mode)) return entry_kind::directory;
    if (S_ISLNK(st.st_mode)) return entry_kind::symlink;
    return entry_kind::other;
}

result<dir_listing> dir_listing::open(const path& dir) {
    files::unique_dir d(::opendir(dir.c_str()));
    if (!d) return os_error(errno);
    // opendir(3) opens with O_CLOEXEC on glibc.
    return dir_listing(std::move(d));
}

dir_listing::dir_listing(dir_listing&& other) noexcept = default;

dir_listing::~dir_listing() = default;

result<std::optional<dir_listing::entry>> dir_listing::next() {
    for (;;) {
        // errno is cleared so that a null from readdir can be told apart as end or error.
        errno = 0;
        struct dirent* ent = ::readdir(m_dir.get());
        if (ent == nullptr) {
            if (errno != 0) return os_error(errno);
            return std::optional<entry>{};
        }
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        return std::optional<entry>{entry{std::string(name), ent->d_type}};
    }
}

result<entry_kind> dir_listing::kind(const entry& e) const {
    // DT_UNKNOWN means the file system did not fill in the type, so fstatat on the stream's
    // descriptor decides it without following a link; FIFOs, sockets and devices map to other.
    switch (e.d_type) {
        case DT_REG: return entry_kind::regular;
        case DT_DIR: return entry_kind::directory;
        case DT_LNK: return entry_kind::symlink;
        case DT_UNKNOWN: break;
        default: return entry_kind::other;
    }
    struct ::stat st {};
    if (::fstatat(::dirfd(m_dir.get()), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
    return kind_of(st);
}

}  // namespace velt::fsops
