#include "shell/plugins/http_fetch.hpp"

#include <gtest/gtest.h>

namespace velt::shell::plugins {
namespace {

TEST(HttpScope, OnlyPlainHttpToTheLoopbackNamesOnAnyPort) {
    // The port is what decides whether the shell adds the owned server's key.
    const std::vector<std::pair<std::string, std::uint16_t>> allowed = {
        {"http://127.0.0.1:18080/health", 18080},
        {"http://localhost:8080/v1/models", 8080},
        {"http://LOCALHOST:8080/v1/models", 8080},
        {"http://127.0.0.1/", 80},
        {"http://localhost:1/x?y=z", 1},
        {"HTTP://127.0.0.1:8080/v1/chat/completions", 8080},
        {"http://localhost:018080/", 18080},
    };
    for (const auto& [url, port] : allowed) {
        auto checked = check_url(url);
        ASSERT_TRUE(checked) << url << ": " << checked.message();
        EXPECT_EQ(checked->port, port) << url;
    }
    EXPECT_EQ(check_url("http://127.0.0.1:18080/health")->url, "http://127.0.0.1:18080/health");

    const std::vector<std::string> refused = {
        "https://127.0.0.1:18080/health",
        "https://localhost:8080/v1/models",
        "http://127.0.0.1.example.com/",
        "http://localhost.evil:80/",
        "http://example.com@127.0.0.1/",
        "http://127.0.0.1@example.com/",
        "http://127.0.0.1:8080@evil/",
        "http://user:pass@localhost:8080/",
        "http://:@127.0.0.1/",
        "http://127.0.0.2:8080/",
        "http://[::1]:8080/",
        "http://0.0.0.0:8080/",
        "http://127.0.0.1:65536/",
        "http://example.com/",
        "ftp://127.0.0.1/",
        "file:///etc/passwd",
        "ws://127.0.0.1:8080/",
        "127.0.0.1:8080/health",
        "//127.0.0.1/",
        "",
        "http://",
        std::string("http://127.0.0.1/\0@evil", 24),
    };
    for (const auto& url : refused) {
        auto checked = check_url(url);
        ASSERT_FALSE(checked) << url;
        EXPECT_EQ(checked.message(), "url not allowed on the configured scope: " + url);
    }
}

}  // namespace
}  // namespace velt::shell::plugins
