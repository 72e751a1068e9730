#include "shell/plugins/file_commands.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/plugins/base64.hpp"
#include "support/files.hpp"
#include "support/fsops.hpp"
#include "support/sha256.hpp"
#include "support/text.hpp"

namespace velt::shell::plugins {

namespace {

failure forbidden(std::string_view path) { return fail("forbidden path: " + std::string(path)); }
failure not_regular(std::string_view path) {
    return fail("Il percorso non indica un file regolare: " + std::string(path));
}
failure too_large(std::string_view path) { return fail("File troppo grande (oltre 32 MiB): " + std::string(path)); }

result<std::string> path_argument(const json::value& args, std::string_view command) {
    auto path = args.is_object() ? json::get_string(args, "path") : result<std::string>(fail("args must be an object"));
    if (!path) return fail("invalid args `path` for command `" + std::string(command) + "`: " + path.message());
    return path;
}

// Checks the path, opens it, and checks where the descriptor really points.
result<files::unique_fd> open_in_scope(const fs_scope& scope, const std::string& path, int flags,
                                       std::string_view what) {
    if (!scope.allows_for_page(path)) return forbidden(path);
    auto fd = files::open(path, flags);
    if (!fd) return wrap("failed to read " + std::string(what) + " " + path, fd.error());
    auto real = fsops::descriptor_path(fd->get());
    if (!real || !scope.allows_for_page(*real)) return forbidden(path);
    return fd;
}

bool entry_kind(DIR* dir, const dirent* ent, bool& is_file, bool& is_directory, bool& is_symlink) {
    unsigned char type = ent->d_type;
    if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (S_ISREG(st.st_mode)) type = DT_REG;
        else if (S_ISDIR(st.st_mode)) type = DT_DIR;
        else if (S_ISLNK(st.st_mode)) type = DT_LNK;
    }
    is_file = type == DT_REG;
    is_directory = type == DT_DIR;
    is_symlink = type == DT_LNK;
    return true;
}

}  // namespace

result<json::value> read_dir(const fs_scope& scope, const json::value& args) {
    auto path = path_argument(args, "read_dir");
    if (!path) return path.error();
    auto fd = open_in_scope(scope, *path, O_RDONLY | O_DIRECTORY, "directory");
    if (!fd) return fd.error();
    files::unique_dir dir(::fdopendir(fd->get()));
    if (!dir) return wrap("failed to read directory " + *path, os_error(errno));
    fd->release();  // owned by the DIR stream now

    json::value entries = json::value::array();
    for (;;) {
        errno = 0;
        const dirent* ent = ::readdir(dir.get());
        if (!ent) break;
        if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
        bool is_file = false, is_directory = false, is_symlink = false;
        if (!entry_kind(dir.get(), ent, is_file, is_directory, is_symlink)) {
            if (errno == ENOENT) continue;  // removed while listing
            return wrap("failed to read directory " + *path, os_error(errno));
        }
        entries.push_back(json::value{
            {"name", std::string(ent->d_name)},
            {"isFile", is_file},
            {"isDirectory", is_directory},
            {"isSymlink", is_symlink},
        });
    }
    if (errno != 0) return wrap("failed to read directory " + *path, os_error(errno));
    return entries;
}

namespace {

// One file's bytes, under every check of the single read.
result<std::string> read_checked_file(const fs_scope& scope, const std::string& path) {
    // Never blocks in open (a FIFO) and never follows a final link; the descriptor's own type and
    // size decide before a byte is read.
    auto fd = open_in_scope(scope, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, "file");
    if (!fd) {
        if (fd.error().errno_value == ELOOP) return not_regular(path);
        return fd.error();
    }
    struct ::stat st {};
    if (::fstat(fd->get(), &st) != 0) return wrap("failed to read file " + path, os_error(errno));
    if (!S_ISREG(st.st_mode)) return not_regular(path);
    if (static_cast<std::uint64_t>(st.st_size) > k_max_text_file_bytes) return too_large(path);
    auto bytes = files::read_up_to(fd->get(), k_max_text_file_bytes + 1);
    if (!bytes) return wrap("failed to read file " + path, bytes.error());
    if (bytes->size() > k_max_text_file_bytes) return too_large(path);  // grew while read
    return std::move(*bytes);
}

failure bad_paths(std::string_view reason) {
    return fail("invalid args `paths` for command `read_text_file`: " + std::string(reason));
}

result<std::vector<std::string>> paths_argument(const json::value& paths) {
    if (!paths.is_array()) return bad_paths("expected a sequence");
    if (paths.empty() || paths.size() > k_max_text_files_per_read)
        return bad_paths("expected 1 to " + std::to_string(k_max_text_files_per_read) + " paths");
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const auto& p : paths) {
        if (!p.is_string()) return bad_paths("expected a sequence of strings");
        out.push_back(p.get<std::string>());
    }
    return out;
}

// A file's bytes as the page's UTF-8 decoding reads them: a leading byte order mark dropped, each
// maximal invalid subpart one U+FFFD.
std::string page_text(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    return text::lossy_utf8(bytes);
}

// The bytes `text` (valid UTF-8) takes in the reply, which the bridge writes as ASCII JSON: a
// quotation mark, a backslash and the control characters with a short escape take two, every
// other control character and every character beyond ASCII six (one beyond U+FFFF, a pair of
// escapes, twelve).
std::size_t escaped_size(std::string_view text) {
    std::size_t size = 0;
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
            size += 2;
        else if (c < 0x20)
            size += 6;
        else if (c < 0x80)
            size += 1;
        else if (c >= 0xF0)
            size += 12;  // the lead byte of a character beyond U+FFFF
        else if (c >= 0xC0)
            size += 6;  // the lead byte of any other character beyond ASCII
        // continuation bytes are counted with their lead byte
    }
    return size;
}

failure bad_held() {
    return fail("invalid args `held` for command `read_text_file`: expected a digest or null for each path");
}

// Beside each path, the digest of the bytes whose text the page holds (or null).
result<std::vector<std::string>> held_argument(const json::value* held, std::size_t count) {
    std::vector<std::string> out(count);
    if (held == nullptr) return out;
    if (!held->is_array() || held->size() != count) return bad_held();
    for (std::size_t i = 0; i < count; ++i) {
        const auto& digest = (*held)[i];
        if (digest.is_string()) out[i] = digest.get<std::string>();
        else if (!digest.is_null()) return bad_held();
    }
    return out;
}

// The files in order, each read as the single read reads it, until the texts answered (as the
// reply writes them) reach the budget; the first file is always read. Each text comes with the
// digest of the bytes it was decoded from; a file whose bytes have the digest the page holds is
// answered by the digest alone.
result<json::value> read_text_files(const fs_scope& scope, const json::value& paths, const json::value* held) {
    auto list = paths_argument(paths);
    if (!list) return list.error();
    auto digests = held_argument(held, list->size());
    if (!digests) return digests.error();
    json::value replies = json::value::array();
    std::size_t answered = 0;
    for (std::size_t i = 0; i < list->size(); ++i) {
        if (answered >= k_max_text_bytes_per_read) break;
        const auto& path = (*list)[i];
        auto read = read_checked_file(scope, path);
        json::value reply = json::value::object();
        reply["ok"] = read.ok();
        if (!read) {
            answered += escaped_size(read.message());
            reply["error"] = read.message();
        } else {
            const std::string digest = sha256::hex_of(*read);
            reply["sha256"] = digest;
            if (digest == (*digests)[i]) {
                answered += digest.size();  // all such a reply carries
                reply["unchanged"] = true;
            } else {
                std::string text = page_text(*read);
                answered += escaped_size(text);
                reply["text"] = std::move(text);
            }
        }
        replies.push_back(std::move(reply));
    }
    return replies;
}

}  // namespace

result<json::value> read_text_file(const fs_scope& scope, const json::value& args) {
    if (args.is_object()) {
        if (auto paths = args.find("paths"); paths != args.end()) {
            const auto held = args.find("held");
            return read_text_files(scope, *paths, held == args.end() ? nullptr : &*held);
        }
    }
    auto path = path_argument(args, "read_text_file");
    if (!path) return path.error();
    auto bytes = read_checked_file(scope, *path);
    if (!bytes) return bytes.error();
    return json::value(to_base64(*bytes));
}

}  // namespace velt::shell::plugins
