#pragma once
// A temporary directory for one test, removed with everything below it at the end; paths in it
// are canonical (the directory itself is resolved once).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace velt::test {

class temp_tree {
public:
    temp_tree() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velt-plugins-XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        if (made == nullptr) throw std::runtime_error("mkdtemp failed");
        m_root = std::filesystem::canonical(made);
    }
    ~temp_tree() {
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    temp_tree(const temp_tree&) = delete;
    temp_tree& operator=(const temp_tree&) = delete;

    const std::filesystem::path& root() const { return m_root; }
    std::string path(std::string_view relative) const { return (m_root / relative).string(); }

    std::string dir(std::string_view relative) const {
        std::filesystem::create_directories(m_root / relative);
        return path(relative);
    }
    std::string file(std::string_view relative, std::string_view bytes = "x") const {
        auto p = m_root / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    std::string link(std::string_view relative, const std::string& target) const {
        auto p = m_root / relative;
        std::filesystem::create_directories(p.parent_path());
        std::filesystem::create_symlink(target, p);
        return p.string();
    }

private:
    std::filesystem::path m_root;
};

}  // namespace velt::test
