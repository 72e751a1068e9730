#pragma once
// The descriptors this process holds open, for the child programs that report what they
// inherited.

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include <dirent.h>

#include "support/files.hpp"

namespace velt::test {

// Every open descriptor in increasing order, read from /proc/self/fd with the listing's own
// descriptor left out; nullopt when the listing cannot be opened.
inline std::optional<std::vector<int>> open_descriptors() {
    files::unique_dir listing(::opendir("/proc/self/fd"));
    if (!listing) return std::nullopt;
    std::vector<int> fds;
    while (const dirent* entry = ::readdir(listing.get())) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(listing.get())) fds.push_back(fd);
    }
    std::sort(fds.begin(), fds.end());
    return fds;
}

}  // namespace velt::test
