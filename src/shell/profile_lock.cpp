/*
 * Takes a profile's single-instance lock: creates the data directory and the lock file, then takes
 * a non-blocking exclusive flock whose descriptor lives on in the returned profile_lock.
 */
#include "shell/profile_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <string>

#include "support/fsops.hpp"

namespace velt::shell {

result<profile_lock> lock_profile(const std::filesystem::path& data_dir) {
    const std::filesystem::path file = data_dir / k_profile_lock_file;
    const std::string prefix = "Blocco del profilo non riuscito (" + file.string() + ")";
    if (auto made = fsops::mkdir_all(data_dir); !made) return wrap(prefix, made.error());
    auto fd = files::open(file, O_RDWR | O_CREAT, 0600);
    if (!fd) return wrap(prefix, fd.error());
    // EINTR retries; EWOULDBLOCK means another holder and gets the bare in-use text without the
    // path prefix.
    while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return fail(std::string(k_profile_in_use_text));
        if (errno != EINTR) return wrap(prefix, os_error(errno));
    }
    return profile_lock(std::move(*fd));
}

}  // namespace velt::shell
