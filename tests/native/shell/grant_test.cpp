// The command grant of the main window.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/grant.hpp"

namespace velt::shell {
namespace {

// Each entry is counted under the plugin name between "plugin:" and "|". The loop checks that
// every entry is for the main window, is local only, and carries the HTTP URL scope exactly when
// it is an http command.
TEST(Grant, HoldsTheHundredAndFourteenCommandsForTheMainWindowOnly) {
    std::map<std::string, int> per_plugin;
    std::set<std::string_view> unique;
    for (const auto& e : grant::entries()) {
        unique.insert(e.command);
        ASSERT_TRUE(e.command.starts_with("plugin:"));
        // 7 is the length of "plugin:".
        std::string_view rest = e.command.substr(7);
        per_plugin[std::string(rest.substr(0, rest.find('|')))]++;
        EXPECT_EQ(e.window, "main");
        EXPECT_TRUE(e.local_only);
        EXPECT_EQ(e.http_url_scope, rest.starts_with("http|")) << e.command;
    }
    // The per-plugin counts below add up to 114, the same as the distinct names, so no command
    // appears twice.
    EXPECT_EQ(unique.size(), 114u);
    EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22},
                                                      {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 4},
                                                      {"window", 28}, {"dialog", 3}, {"fs", 7}, {"http", 5},
                                                      {"os", 7}}));
    EXPECT_TRUE(grant::check("plugin:fs|read_dir").ok());
    // Without a window the check passes; naming any other window fails with the ACL text.
    EXPECT_EQ(grant::check("plugin:fs|read_dir", "other").message(), "Command plugin:fs|read_dir not allowed by ACL");
    EXPECT_EQ(std::vector<std::string_view>(grant::http_url_scope().begin(), grant::http_url_scope().end()),
              (std::vector<std::string_view>{"http://127.0.0.1:*", "http://localhost:*"}));
    EXPECT_EQ(grant::fs_static_scope().size(), 15u);
}

}  // namespace
}  // namespace velt::shell
