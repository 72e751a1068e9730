/*
 * Saves and restores file-system scope grants as a small versioned JSON file. serialize_grants and
 * parse_grants convert between grants and text. load_grants and save_grants add the file, with a
 * size cap on reading and a staged write on saving. setup_scope_persistence joins them to a scope:
 * it restores once at start, then saves the scope's whole grant list from its change listener.
 */
#include "shell/plugins/scope_persistence.hpp"

#include <cerrno>
#include <memory>
#include <mutex>
#include <ostream>
#include <system_error>

#include <fcntl.h>

#include "support/files.hpp"
#include "support/json.hpp"
#include "support/uuid.hpp"

namespace velt::shell::plugins {

namespace {

// Every load failure carries this prefix, so the single diagnostic line names the rejected file.
failure invalid(std::string_view reason) { return fail("invalid .persisted-scope: " + std::string(reason)); }

// The file is a few lines of JSON; anything far larger is not ours.
constexpr std::size_t k_max_file_size = 16 * 1024 * 1024;

}  // namespace

std::string serialize_grants(const std::vector<scope_grant>& grants) {
    json::value entries = json::value::array();
    for (const auto& g : grants) {
        entries.push_back(json::value{{"path", g.path}, {"kind", std::string(kind_name(g.kind))}});
    }
    // Grants are written in vector order; one grant gives
    // {"version":1,"entries":[{"path":...,"kind":...}]}.
    return json::to_compact(json::value{{"version", 1}, {"entries", std::move(entries)}});
}

// All or nothing: the first bad entry fails the whole text, so a partly damaged file restores no
// grants.
result<std::vector<scope_grant>> parse_grants(std::string_view text) {
    auto doc = json::parse_strict(text);
    if (!doc) return invalid(doc.message());
    if (!doc->is_object()) return invalid("not an object");
    auto version = json::get_u64(*doc, "version");
    if (!version) return invalid(version.message());
    if (*version != 1) return invalid("unknown version");
    auto entries = doc->find("entries");
    if (entries == doc->end() || !entries->is_array()) return invalid("key `entries` must be an array");
    std::vector<scope_grant> out;
    for (const auto& item : *entries) {
        if (!item.is_object()) return invalid("an entry is not an object");
        auto path = json::get_string(item, "path");
        if (!path) return invalid(path.message());
        auto kind_text = json::get_string(item, "kind");
        if (!kind_text) return invalid(kind_text.message());
        auto kind = kind_from_name(*kind_text);
        if (!kind) return invalid("unknown kind `" + *kind_text + "`");
        // Paths are kept as normalize_absolute returns them; a path it refuses fails the file.
        auto normal = normalize_absolute(*path);
        if (!normal) return invalid(normal.message());
        out.push_back({std::move(*normal), *kind});
    }
    return out;
}

result<std::vector<scope_grant>> load_grants(const std::filesystem::path& app_data_dir) {
    auto fd = files::open(app_data_dir / k_persisted_scope_file, O_RDONLY);
    if (!fd) {
        // Only a missing file counts as an empty scope; any other open error is reported as
        // invalid.
        if (fd.error().errno_value == ENOENT) return std::vector<scope_grant>{};
        return invalid(fd.message());
    }
    // Reading one byte past the cap tells a file of exactly 16 MiB (16777216 bytes, accepted) from
    // a larger one (17777217 and up refused).
    auto bytes = files::read_up_to(fd->get(), k_max_file_size + 1);
    if (!bytes) return invalid(bytes.message());
    if (bytes->size() > k_max_file_size) return invalid("file too large");
    return parse_grants(*bytes);
}

status save_grants(const std::filesystem::path& app_data_dir, const std::vector<scope_grant>& grants) {
    std::error_code ec;
    std::filesystem::create_directories(app_data_dir, ec);
    // The directory could not be made, so the save stops before any staging file exists.
    if (ec) return os_error(ec.value());
    files::staged_write plan;
    plan.target = app_data_dir / k_persisted_scope_file;
    // A fresh staging name each time: a staging file left by a crash never blocks later saves.
    plan.staging = app_data_dir / (std::string(k_persisted_scope_file) + "." + uuid::new_v4() + ".tmp");
    return files::write_staged(plan, serialize_grants(grants));
}

void setup_scope_persistence(fs_scope& scope, const std::filesystem::path& app_data_dir,
                             std::ostream& diagnostics) {
    auto saved = load_grants(app_data_dir);
    if (saved) {
        // Only a successful load touches the scope; a failed one leaves it as it was.
        scope.restore(*saved);
    } else {
        diagnostics << "Velt: " << saved.message() << " (ignored)\n" << std::flush;
    }
    // Shared so every copy of the listener locks the same mutex; diagnostics is captured by
    // reference and must outlive the scope's listener.
    auto save_lock = std::make_shared<std::mutex>();
    scope.set_change_listener([save_lock, app_data_dir, &diagnostics](const fs_scope& changed) {
        // One save at a time; reading the grants after taking the lock makes the last save the
        // newest state even when two grants race.
        std::lock_guard lock(*save_lock);
        auto saved = save_grants(app_data_dir, changed.grants());
        // A failed save only writes the diagnostic line; the scope's grants in memory are left as
        // they are.
        if (!saved) diagnostics << "Velt: cannot save .persisted-scope: " << saved.message() << "\n" << std::flush;
    });
}

}  // namespace velt::shell::plugins
