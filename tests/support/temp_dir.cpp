/*
 * Makes one uniquely named directory per test with mkdtemp and creates paths and entries inside
 * it. The destructor removes the whole tree.
 */
#include "support/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace velt::test {

namespace fs = std::filesystem;

temp_dir::temp_dir() {
    // mkdtemp fills in the X's in place, so the pattern must be a mutable buffer.
    std::string pattern = (fs::temp_directory_path() / "velt-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    m_path = fs::canonical(pattern);
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // Owner permissions are restored on the root first, so remove_all can empty it after a test
    // made it read-only. Errors go to ec, so the destructor never throws.
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(m_path, ec);
}

std::string temp_dir::path(std::string_view relative) const { return (m_path / relative).string(); }

std::string temp_dir::dir(std::string_view relative) const {
    fs::create_directories(m_path / relative);
    return path(relative);
}

std::string temp_dir::file(std::string_view relative, std::string_view bytes) const {
    const fs::path p = m_path / relative;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are on disk when
    // the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
}

std::string temp_dir::link(std::string_view relative, const std::string& target) const {
    const fs::path p = m_path / relative;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
    return p.string();
}

}  // namespace velt::test
