#pragma once
// A fresh directory under the system's temporary directory for one test, removed with everything
// below it at the end (even when the test took the write permission away from it). Its path is
// canonical, so paths built in it compare equal to what the code under test resolves.

#include <filesystem>
#include <string>
#include <string_view>

namespace velt::test {

class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // `relative` inside it, as a string; nothing is created.
    std::string path(std::string_view relative) const;

    // Each creates `relative` (and the directories above it) and returns its path.
    std::string dir(std::string_view relative) const;
    std::string file(std::string_view relative, std::string_view bytes = "x") const;
    std::string link(std::string_view relative, const std::string& target) const;

private:
    std::filesystem::path m_path;
};

}  // namespace velt::test
