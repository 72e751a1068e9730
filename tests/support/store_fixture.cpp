/*
 * Test helpers that work on the disk directly: whole-file reads and writes, an in-place overwrite
 * that keeps the old timestamps, sorted listings and snapshots of a tree, a forked child runner,
 * and hand-written registry records. plant_record writes through write_file to the registry's own
 * directory and JSON form, so the store finds the file where it looks.
 */
#include "support/store_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/json.hpp"
#include "support/uuid.hpp"
#include "support/files.hpp"

namespace velt::test {

void overwrite_keeping_time(const fs::path& file, std::string_view bytes) {
    struct ::stat before {};
    // The times are read with lstat before the write moves them. A failed ASSERT returns from this
    // function early.
    ASSERT_EQ(::lstat(file.c_str(), &before), 0);
    auto fd = files::open(file, O_WRONLY | O_TRUNC);
    ASSERT_TRUE(fd.ok()) << fd.message();
    ASSERT_EQ(::write(fd->get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    fd->reset();
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // A missing directory gives an empty map. symlink_status still counts a dangling link at dir
    // as present.
    if (!fs::exists(fs::symlink_status(dir, ec))) return out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), dir).string();
        // This is checked before is_directory, which follows links, so a link to a directory is
        // recorded as a link rather than "d".
        if (it->is_symlink()) {
            out[rel] = "l:" + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[rel] = "d";
        } else {
            out[rel] = "f:" + read_file(it->path());
        }
    }
    return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

int run_in_child(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // _exit skips exit handlers and static destructors inherited from the parent. Only the low 8
    // bits of body's result survive, so 256 reads back as 0.
    if (pid == 0) ::_exit(body());
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // A child killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

knowledge_registry::document_record make_record(std::string_view source_id, std::string_view original_path,
                                               std::string_view digest) {
    knowledge_registry::document_record r;
    r.documentId = "doc-" + uuid::new_v4();
    r.sourceId = source_id;
    r.originalPath = original_path;
    r.cachedTextPath = "/cache/v1/p/e/content.txt";
    // An empty digest becomes 64 'a' characters, the length of a hex SHA-256.
    r.originalSha256 = digest.empty() ? std::string(64, 'a') : std::string(digest);
    return r;
}

fs::path plant_record(const fs::path& root, const knowledge_registry::document_record& r, std::string name) {
    // write_file creates the registry directory when it is absent.
    if (name.empty()) name = r.documentId + ".json";
    fs::path p = knowledge_registry::registry_directory(root) / name;
    write_file(p, json::to_pretty(knowledge_registry::to_json(r)));
    return p;
}

}  // namespace velt::test
