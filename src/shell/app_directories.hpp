#pragma once
// The application's per-user directories, derived from the identifier "app.velt.local" by the XDG
// rules: $XDG_CONFIG_HOME, $XDG_DATA_HOME and $XDG_CACHE_HOME when they are absolute, else under
// $HOME (".config", ".local/share", ".cache"), else under the password database's home.
//
//   config      $XDG_CONFIG_HOME/app.velt.local        ($APPCONFIG)
//   data        $XDG_DATA_HOME/app.velt.local          ($APPDATA, keeps .persisted-scope)
//   local_data  the same directory                     ($APPLOCALDATA: models, knowledge-cache)
//   cache       $XDG_CACHE_HOME/app.velt.local         ($APPCACHE)
//   log         <data>/logs                            ($APPLOG)
//
// Resolving reads the environment afresh and creates nothing. Thread-safe as long as nobody
// changes the environment meanwhile.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace velt::shell {

struct app_directories {
    std::filesystem::path config;
    std::filesystem::path data;
    std::filesystem::path local_data;
    std::filesystem::path cache;
    std::filesystem::path log;
};

using env_lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (getenv) and, for a missing $HOME, the password database.
std::optional<std::string> process_env(std::string_view name);

result<app_directories> resolve_app_directories(std::string_view identifier, const env_lookup& env = process_env);

}  // namespace velt::shell
