#pragma once
// One running Velt per profile. A profile is the application's set of per-user directories
// (shell/app_directories.hpp); its data directory holds `k_profile_lock_file`, and a running Velt
// holds an exclusive flock on that file from before its window and plugins are built until the
// process ends. The kernel drops the lock however the holder ends (a crash or SIGKILL included),
// so a lock left by a dead process never keeps the next start out. The descriptor is
// close-on-exec: no child process (the inference server) holds the lock once Velt is gone.

#include <filesystem>
#include <string_view>

#include "support/files.hpp"
#include "support/result.hpp"

namespace velt::shell {

inline constexpr std::string_view k_profile_lock_file = ".instance.lock";
inline constexpr std::string_view k_profile_in_use_text = "Velt è già aperto su questo profilo";

// The holding of a profile's lock: released when the owner is destroyed or the process ends.
class profile_lock {
public:
    explicit profile_lock(files::unique_fd fd) noexcept : m_fd(std::move(fd)) {}

private:
    files::unique_fd m_fd;
};

// Takes the lock of the profile whose data directory is `data_dir`, making the directory when it
// is missing; never waits. Each call opens the file anew, so a second call fails while the first
// holding lives, in this process as in another. Fails with `k_profile_in_use_text` when the lock
// is held, or with "Blocco del profilo non riuscito (<file>): <system error>".
result<profile_lock> lock_profile(const std::filesystem::path& data_dir);

}  // namespace velt::shell
