// The per-user directories of the application.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_directories.hpp"

namespace velt::shell {
namespace {

TEST(Paths, FollowTheXdgRulesForTheIdentifier) {
    struct row {
        std::map<std::string, std::string> env;
        const char* config;
        const char* data;
        const char* cache;
    };
    const row cases[] = {
        {{{"XDG_CONFIG_HOME", "/x/c"}, {"XDG_DATA_HOME", "/x/d"}, {"XDG_CACHE_HOME", "/x/k"}, {"HOME", "/h"}},
         "/x/c/app.velt.local", "/x/d/app.velt.local", "/x/k/app.velt.local"},
        {{{"HOME", "/h"}}, "/h/.config/app.velt.local", "/h/.local/share/app.velt.local", "/h/.cache/app.velt.local"},
        // Relative or empty XDG values are ignored.
        {{{"XDG_DATA_HOME", "rel/d"}, {"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config/app.velt.local",
         "/h/.local/share/app.velt.local", "/h/.cache/app.velt.local"},
    };
    for (const auto& c : cases) {
        auto env = [&](std::string_view name) -> std::optional<std::string> {
            auto it = c.env.find(std::string(name));
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        auto dirs = resolve_app_directories("app.velt.local", env);
        ASSERT_TRUE(dirs.ok());
        EXPECT_EQ(dirs->config, c.config);
        EXPECT_EQ(dirs->data, c.data);
        EXPECT_EQ(dirs->local_data, c.data);
        EXPECT_EQ(dirs->cache, c.cache);
        EXPECT_EQ(dirs->log, std::filesystem::path(c.data) / "logs");
    }
}

}  // namespace
}  // namespace velt::shell
