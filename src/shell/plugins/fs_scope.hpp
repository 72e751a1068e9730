#pragma once
// The application-wide file-system scope: what the user granted at run time (folder picks, drops,
// grants restored from `.persisted-scope`) plus, for the page's own file commands only, the
// application directories.
//
// Grants:
//   recursive  the folder itself and everything below it
//   flat       the folder itself and its direct entries
//   file       exactly that path
//
// Matching (`allows`, `allows_for_page`): a path with a NUL byte, a ".." component or no leading
// "/" is refused. Otherwise its canonical form is taken: the longest prefix that exists is
// resolved with realpath (symbolic links, "." and repeated separators) and the rest, which does
// not exist, is appended lexically. A prefix that exists but cannot be resolved (a dangling link,
// a loop, no permission) refuses the path. The canonical form is then compared with every grant
// component by component, never as a text prefix, so "/a/bc" is not inside "/a/b".
// Each grant is stored twice: as given (normalised lexically) and in its canonical form at the
// time of the grant, so a granted folder that is deleted later still matches its own path.
//
// Thread-safety: every method may be called from any thread. The change listener runs on the
// thread that changed the scope, after the scope's lock is released; it reads the new state with
// `grants()`.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace velt::shell::plugins {

enum class grant_kind { recursive, flat, file };

std::string_view kind_name(grant_kind kind);
std::optional<grant_kind> kind_from_name(std::string_view name);

struct scope_grant {
    std::string path;  // absolute, lexically normalised
    grant_kind kind;
    friend bool operator==(const scope_grant&, const scope_grant&) = default;
};

// Lexical normalisation: repeated separators and "." components dropped, no trailing "/".
// Fails with "forbidden path: {path}" for a NUL byte, a ".." component or a relative path.
result<std::string> normalize_absolute(std::string_view path);

// The canonical form used for matching (see above); fails with "forbidden path: {path}" when the
// path is refused outright and with the system's text when an existing prefix cannot be resolved.
result<std::string> canonical_form(std::string_view path);

// True when `inner` equals `outer` or lies below it, compared by components (both normalised).
bool is_same_or_below(std::string_view outer, std::string_view inner);

class fs_scope {
public:
    using change_listener = std::function<void(const fs_scope&)>;

    // `app_directories`: the page's static entries ($APPCONFIG, $APPDATA, $APPLOCALDATA,
    // $APPCACHE, $APPLOG), each granted with everything below it for page calls only.
    explicit fs_scope(std::vector<std::filesystem::path> app_directories = {});

    // Adds a grant and tells the listener. Granting what is already granted changes nothing.
    // Fails with "forbidden path: {path}" for a path that `normalize_absolute` refuses.
    status grant(std::string_view path, grant_kind kind);

    // Replaces the run-time grants without telling the listener (restoring saved grants).
    void restore(const std::vector<scope_grant>& grants);

    // The run-time grants in the order they were made.
    std::vector<scope_grant> grants() const;

    // The knowledge commands' query: the run-time grants only.
    bool allows(std::string_view path) const;

    // Whether `path` as written (normalised lexically, no link resolved) lies within a run-time
    // grant as that grant is written: its path as given or its canonical form at the time of the
    // grant. "/proc/self/root/<granted folder>/x" and other spellings through links are not.
    bool allows_as_spelt(std::string_view path) const;

    // The page's file commands: the application directories or the run-time grants.
    bool allows_for_page(std::string_view path) const;

    // One listener (scope persistence); a later call replaces it.
    void set_change_listener(change_listener listener);

private:
    struct entry {
        scope_grant grant;
        std::optional<std::string> canonical;  // absent when the path could not be resolved
    };
    static entry make_entry(scope_grant grant);
    static bool matches(const entry& e, std::string_view canonical_path);
    bool any_grant_matches(std::string_view canonical_path) const;

    std::vector<entry> m_app_directories;  // fixed at construction
    mutable std::shared_mutex m_mutex;
    std::vector<entry> m_grants;
    std::mutex m_listener_mutex;
    change_listener m_listener;
};

}  // namespace velt::shell::plugins
