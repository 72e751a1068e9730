#pragma once
// File-system steps of the knowledge store, each with its operating-system error as the failure
// text ("<description> (os error N)", errno kept).
//
// The steps that change the disk take an optional fault point name (support/fault.hpp): a plan
// may fail the step with an errno, or end the process right before it. Nothing here follows a
// symbolic link unless its name says so (`stat_follow`, `canonical`, `mkdir_all`, whose existing
// components may be links, as `mkdir -p` treats them).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

#include "support/files.hpp"
#include "support/result.hpp"

namespace velt::fsops {

using std::filesystem::path;

result<struct ::stat> lstat_nofollow(const path& p);
result<struct ::stat> stat_follow(const path& p);

// Creates `p` and every missing parent with mode 0777 (before the umask). Existing directories,
// links to directories included, are fine.
status mkdir_all(const path& p, std::string_view fault_point = {});
// Creates `p` only (mode 0777); its parent must exist.
status make_directory(const path& p, std::string_view fault_point = {});

status rename_path(const path& from, const path& to, std::string_view fault_point = {});
status remove_file(const path& p, std::string_view fault_point = {});
// Removes `p` and, if it is a real directory, everything below it. A symbolic link is removed as
// a link; its target is never entered.
status remove_tree(const path& p, std::string_view fault_point = {});

// Creates or truncates `p` (0666 before the umask), writes all of `bytes`, flushes it to the disk
// when `fsync_point` is given (checked as a fault point too), and closes it, checking the close.
status write_file(const path& p, std::string_view bytes, std::string_view write_point, std::optional<std::string_view> fsync_point);

// realpath(3): every link resolved.
result<std::string> canonical(const path& p);

// The path the kernel reports for an open descriptor (/proc/self/fd; canonical, whole).
result<std::string> descriptor_path(int fd);

// Opens without following a final link and without blocking on a FIFO (read it with
// `files::read_up_to`).
result<files::unique_fd> open_read_nofollow(const path& p);

enum class entry_kind { regular, directory, symlink, other };
entry_kind kind_of(const struct ::stat& st);

// A directory listing in the order the system yields it ("." and ".." left out).
class dir_listing {
public:
    struct entry {
        std::string name;
        unsigned char d_type;
    };
    // Follows a link at `dir` itself, as opendir(3) does.
    static result<dir_listing> open(const path& dir);
    dir_listing(dir_listing&& other) noexcept;
    dir_listing& operator=(dir_listing&&) = delete;
    ~dir_listing();

    // The next entry, nullopt at the end, or the error of readdir(3).
    result<std::optional<entry>> next();
    // The entry's own type (a link is a link), from the listing or from fstatat(2).
    result<entry_kind> kind(const entry& e) const;

private:
    explicit dir_listing(files::unique_dir d) : m_dir(std::move(d)) {}
    files::unique_dir m_dir;
};

}  // namespace velt::fsops
