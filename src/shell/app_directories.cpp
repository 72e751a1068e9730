/*
 * Resolves the per-user config, data and cache directories, each with the identifier appended.
 * base_dir picks each base: an absolute XDG variable, else $HOME, else the password database. It
 * fails only when no home is found. local_data and log are derived from data.
 */
#include "shell/app_directories.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace velt::shell {

namespace {

std::optional<std::string> password_home() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system sets no limit; a 16384-byte buffer is used in that case.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return std::nullopt;
    return std::string(found->pw_dir);
}

std::optional<std::string> absolute(const std::optional<std::string>& value) {
    // For example, XDG_DATA_HOME set to "data" or to "" counts as unset, so the fallback under the
    // home directory is used.
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return value;
}

result<std::filesystem::path> base_dir(const env_lookup& env, std::string_view xdg, std::string_view fallback) {
    if (auto dir = absolute(env(xdg))) return std::filesystem::path(*dir);
    auto home = absolute(env("HOME"));
    if (!home) home = password_home();
    if (!home) return fail("no home directory for the per-user directories");
    return std::filesystem::path(*home) / fallback;
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

result<app_directories> resolve_app_directories(std::string_view identifier, const env_lookup& env) {
    auto config = base_dir(env, "XDG_CONFIG_HOME", ".config");
    if (!config) return config.error();
    auto data = base_dir(env, "XDG_DATA_HOME", ".local/share");
    if (!data) return data.error();
    auto cache = base_dir(env, "XDG_CACHE_HOME", ".cache");
    if (!cache) return cache.error();
    app_directories dirs;
    dirs.config = *config / identifier;
    dirs.data = *data / identifier;
    dirs.local_data = dirs.data;
    dirs.cache = *cache / identifier;
    dirs.log = dirs.data / "logs";
    return dirs;
}

}  // namespace velt::shell
