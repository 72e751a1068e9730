/*
 * Validates the open dialog's options and turns the chooser's picked paths and the window's
 * dropped paths into file-system scope grants; parse_open_options runs before the chooser and
 * finish_open after it with the same options.
 */
#include "shell/plugins/dialog.hpp"

#include <sys/stat.h>

namespace velt::shell::plugins {

namespace {

failure invalid_options(std::string_view reason) {
    return fail("invalid args `options` for command `open`: " + std::string(reason));
}

// An optional boolean member: absent or null gives false.
result<bool> flag(const json::value& options, std::string_view key) {
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) return false;
    // Any other non-boolean fails naming the key, e.g. "key `multiple` must be a boolean".
    if (!it->is_boolean()) return fail("key `" + std::string(key) + "` must be a boolean");
    return it->get<bool>();
}

}  // namespace

result<open_options> parse_open_options(const json::value& args) {
    if (!args.is_object()) return invalid_options("args must be an object");
    auto it = args.find("options");
    // Missing or null options give every default: no title and every flag false.
    if (it == args.end() || it->is_null()) return open_options{};
    if (!it->is_object()) return invalid_options("key `options` must be an object");
    open_options out;
    auto title = json::get_optional_string(*it, "title");
    if (!title) return invalid_options(title.message());
    out.title = std::move(*title);
    // Each flag is written through its pointer into out; the first bad flag ends the parse with
    // its reason wrapped by invalid_options.
    for (auto [key, target] : {std::pair<const char*, bool*>{"directory", &out.directory},
                               {"multiple", &out.multiple},
                               {"recursive", &out.recursive}}) {
        auto value = flag(*it, key);
        if (!value) return invalid_options(value.message());
        *target = *value;
    }
    return out;
}

result<json::value> finish_open(fs_scope& scope, const open_options& options, const std::vector<std::string>& picked) {
    // An empty pick is a cancelled chooser and answers null without granting anything.
    if (picked.empty()) return json::value(nullptr);
    for (const auto& path : picked) {
        struct stat st;
        // A path that cannot be stat'ed counts as a file and gets a file grant; e.g. a picked
        // directory /srv/docs with recursive false gets a flat grant, and with multiple false the
        // reply is "/srv/docs".
        bool is_directory = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        grant_kind kind = !is_directory ? grant_kind::file : options.recursive ? grant_kind::recursive : grant_kind::flat;
        // A refused grant ends the call with its error; paths granted before it stay granted.
        if (auto granted = scope.grant(path, kind); !granted) return granted.error();
    }
    if (!options.multiple) return json::value(picked.front());
    json::value list = json::value::array();
    for (const auto& path : picked) list.push_back(path);
    return list;
}

void grant_dropped_paths(fs_scope& scope, const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) continue;
        (void)scope.grant(path, S_ISDIR(st.st_mode) ? grant_kind::recursive : grant_kind::file);
    }
}

}  // namespace velt::shell::plugins
