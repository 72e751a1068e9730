/*
 * Splits paths into components without touching the file system and answers absoluteness,
 * containment and extension questions from those lists. components drops empty and "." pieces and
 * adds a root "/" for a leading slash. The containment checks share extra_after_prefix, which
 * refuses NUL bytes and ".." before comparing the folder's components with the path's leading
 * ones.
 */
#include "support/paths.hpp"

#include <algorithm>

#include "support/text.hpp"

namespace velt::paths {

// Example: "/a//./b/" gives "/", "a", "b", and "a/../b" gives "a", "..", "b".
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') out.emplace_back("/");
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view piece = path.substr(i, end - i);
        if (!piece.empty() && piece != ".") out.push_back(piece);
        // When no slash follows, end is the size, so this steps past the end and the loop stops.
        i = end + 1;
    }
    return out;
}

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/' && !has_nul(path); }

namespace {

bool has_parent_reference(const std::vector<std::string_view>& parts) {
    return std::find(parts.begin(), parts.end(), std::string_view("..")) != parts.end();
}

// Whether `folder` begins `path`, and how many components follow.
std::optional<std::size_t> extra_after_prefix(std::string_view path, std::string_view folder) {
    if (has_nul(path) || has_nul(folder)) return std::nullopt;
    auto p = components(path);
    auto f = components(folder);
    if (has_parent_reference(p) || has_parent_reference(f)) return std::nullopt;
    if (f.size() > p.size() || !std::equal(f.begin(), f.end(), p.begin())) return std::nullopt;
    // Example: "/srv/x/y" in "/srv" gives 2, and "/srv" in "/srv" gives 0. "srv/x" in "/srv" fails
    // because the root component does not match.
    return p.size() - f.size();
}

}  // namespace

bool is_plain_absolute(std::string_view path) {
    return is_absolute(path) && !has_parent_reference(components(path));
}

bool is_strictly_inside(std::string_view path, std::string_view folder) {
    auto extra = extra_after_prefix(path, folder);
    return extra && *extra > 0;
}

bool is_inside_or_equal(std::string_view path, std::string_view folder) {
    return extra_after_prefix(path, folder).has_value();
}

bool components_equal(std::string_view a, std::string_view b) { return components(a) == components(b); }

std::optional<std::string_view> extension(std::string_view path) {
    auto parts = components(path);
    if (parts.empty() || parts.back() == "/" || parts.back() == "..") return std::nullopt;
    std::string_view name = parts.back();
    std::size_t dot = name.rfind('.');
    // A dot at position 0 (".bashrc") means no extension, while a trailing dot ("name.") yields an
    // empty one.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

bool has_docx_extension(std::string_view path) {
    auto ext = extension(path);
    if (!ext || !text::is_valid_utf8(*ext) || ext->size() != 4) return false;
    static constexpr std::string_view docx = "docx";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = (*ext)[i];
        // Only ASCII letters are folded, so "DOCX" and "DocX" both match.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != docx[i]) return false;
    }
    return true;
}

}  // namespace velt::paths
