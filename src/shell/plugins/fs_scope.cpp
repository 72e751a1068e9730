/*
 * Keeps the set of file-system grants and answers whether a path falls inside them. Paths are
 * normalised (absolute, no "..", no NUL) and, for checks, resolved through existing links by
 * canonical_form; each entry keeps both its granted spelling and its canonical form, and a path
 * matches when either covers it by component depth. Grants sit behind a shared mutex, and the
 * change listener, under its own mutex, is called after a new grant is stored.
 */
#include "shell/plugins/fs_scope.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <sys/stat.h>

namespace velt::shell::plugins {

namespace {

failure forbidden(std::string_view path) { return fail("forbidden path: " + std::string(path)); }

// Components of a normalised absolute path ("/" has none).
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        // Empty parts are skipped, so "//a//b/" gives {"a", "b"}.
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// How many components `inner` has beyond `outer`, or -1 when `inner` is not `outer` or below it.
long depth_below(std::string_view outer, std::string_view inner) {
    auto o = components(outer);
    auto n = components(inner);
    // Comparing components rather than characters keeps /ab from counting as below /a; e.g. outer
    // /a and inner /a/b/c give 2.
    if (n.size() < o.size() || !std::equal(o.begin(), o.end(), n.begin())) return -1;
    return static_cast<long>(n.size() - o.size());
}

std::string append_component(std::string base, std::string_view name) {
    if (base.empty() || base.back() != '/') base.push_back('/');
    base.append(name);
    return base;
}

}  // namespace

std::string_view kind_name(grant_kind kind) {
    switch (kind) {
        case grant_kind::recursive: return "recursive";
        case grant_kind::flat: return "flat";
        case grant_kind::file: return "file";
    }
    // Reached only for a value outside the three enumerators, which is then named "file".
    return "file";
}

std::optional<grant_kind> kind_from_name(std::string_view name) {
    for (auto k : {grant_kind::recursive, grant_kind::flat, grant_kind::file}) {
        if (kind_name(k) == name) return k;
    }
    return std::nullopt;
}

result<std::string> normalize_absolute(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
        return forbidden(path);
    }
    std::string out;
    for (auto part : components(path)) {
        if (part == ".") continue;
        // Any ".." refuses the whole path rather than being resolved, while "." and repeated or
        // trailing slashes vanish: "/a/./b/" becomes "/a/b".
        if (part == "..") return forbidden(path);
        out = append_component(std::move(out), part);
    }
    return out.empty() ? std::string("/") : out;
}

result<std::string> canonical_form(std::string_view path) {
    auto normal = normalize_absolute(path);
    if (!normal) return normal.error();
    // A path that exists resolves in one call; only a path with missing components is walked up.
    if (std::unique_ptr<char, decltype(&std::free)> whole(::realpath(normal->c_str(), nullptr), &std::free); whole)
        return std::string(whole.get());
    std::string existing = *normal;
    std::vector<std::string> missing;  // innermost first
    // Walks up while lstat reports a missing component, collecting names innermost first; any
    // other error, or reaching "/", fails. E.g. /x/new/f.txt, where only /x exists and links to
    // /y, collects f.txt and new and ends as /y/new/f.txt.
    for (;;) {
        struct stat st;
        if (::lstat(existing.c_str(), &st) == 0) break;
        int err = errno;
        if ((err != ENOENT && err != ENOTDIR) || existing == "/") return os_error(err);
        std::size_t slash = existing.rfind('/');
        missing.push_back(existing.substr(slash + 1));
        existing = slash == 0 ? std::string("/") : existing.substr(0, slash);
    }
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(existing.c_str(), nullptr), &std::free);
    // A dangling link at the deepest existing component passes lstat but fails here, which fails
    // the whole call.
    if (!resolved) return os_error(errno);
    std::string out = resolved.get();
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = append_component(std::move(out), *it);
    return out;
}

bool is_same_or_below(std::string_view outer, std::string_view inner) { return depth_below(outer, inner) >= 0; }

fs_scope::fs_scope(std::vector<std::filesystem::path> app_directories) {
    for (const auto& dir : app_directories) {
        auto normal = normalize_absolute(dir.native());
        // A directory that fails normalisation is dropped rather than failing construction.
        if (normal) m_app_directories.push_back(make_entry({*normal, grant_kind::recursive}));
    }
}

fs_scope::entry fs_scope::make_entry(scope_grant grant) {
    entry e{std::move(grant), std::nullopt};
    auto canonical = canonical_form(e.grant.path);
    // When resolution fails the entry keeps no canonical form and can then match only by its
    // spelling.
    if (canonical) e.canonical = std::move(*canonical);
    return e;
}

bool fs_scope::matches(const entry& e, std::string_view canonical_path) {
    auto check = [&](std::string_view granted) {
        long depth = depth_below(granted, canonical_path);
        switch (e.grant.kind) {
            case grant_kind::recursive: return depth >= 0;
            // A flat grant covers the directory and its direct children: for flat /d, /d/x matches
            // and /d/x/y does not.
            case grant_kind::flat: return depth == 0 || depth == 1;
            case grant_kind::file: return depth == 0;
        }
        return false;
    };
    // Trying both forms lets a grant made through a link still cover paths given as their resolved
    // target.
    return check(e.grant.path) || (e.canonical && check(*e.canonical));
}

status fs_scope::grant(std::string_view path, grant_kind kind) {
    auto normal = normalize_absolute(path);
    if (!normal) return normal.error();
    scope_grant g{std::move(*normal), kind};
    entry e = make_entry(g);  // resolves the path: outside the lock
    {
        std::unique_lock lock(m_mutex);
        for (const auto& existing : m_grants) {
            // An equal grant already present returns success without notifying the listener.
            if (existing.grant == g) return {};
        }
        m_grants.push_back(std::move(e));
    }
    // The listener is copied under its own mutex and called after m_mutex is released, so it can
    // read grants() without deadlocking.
    change_listener listener;
    {
        std::lock_guard lock(m_listener_mutex);
        listener = m_listener;
    }
    if (listener) listener(*this);
    return {};
}

void fs_scope::restore(const std::vector<scope_grant>& grants) {
    // Replaces every grant at once, skipping paths that fail normalisation and dropping
    // duplicates; it does not call the listener and leaves the application directories alone.
    std::vector<entry> entries;
    for (const auto& g : grants) {
        auto normal = normalize_absolute(g.path);
        if (!normal) continue;
        scope_grant clean{std::move(*normal), g.kind};
        bool seen = std::any_of(entries.begin(), entries.end(), [&](const entry& e) { return e.grant == clean; });
        if (!seen) entries.push_back(make_entry(std::move(clean)));
    }
    std::unique_lock lock(m_mutex);
    m_grants = std::move(entries);
}

std::vector<scope_grant> fs_scope::grants() const {
    std::shared_lock lock(m_mutex);
    std::vector<scope_grant> out;
    out.reserve(m_grants.size());
    // Only the spelt grants are returned, in the order they were added.
    for (const auto& e : m_grants) out.push_back(e.grant);
    return out;
}

bool fs_scope::any_grant_matches(std::string_view canonical_path) const {
    std::shared_lock lock(m_mutex);
    return std::any_of(m_grants.begin(), m_grants.end(), [&](const entry& e) { return matches(e, canonical_path); });
}

bool fs_scope::allows(std::string_view path) const {
    auto canonical = canonical_form(path);
    return canonical && any_grant_matches(*canonical);
}

bool fs_scope::allows_as_spelt(std::string_view path) const {
    // The path itself is not resolved through links, only normalised.
    auto normal = normalize_absolute(path);
    return normal && any_grant_matches(*normal);
}

bool fs_scope::allows_for_page(std::string_view path) const {
    auto canonical = canonical_form(path);
    if (!canonical) return false;
    // m_app_directories is read without the mutex; in this file only the constructor fills it.
    bool app_directory = std::any_of(m_app_directories.begin(), m_app_directories.end(),
                                     [&](const entry& e) { return matches(e, *canonical); });
    return app_directory || any_grant_matches(*canonical);
}

void fs_scope::set_change_listener(change_listener listener) {
    // A grant that already copied the previous listener may still call that one.
    std::lock_guard lock(m_listener_mutex);
    m_listener = std::move(listener);
}

}  // namespace velt::shell::plugins
