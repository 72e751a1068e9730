#include "shell/plugins/http_fetch.hpp"

#include <gtest/gtest.h>

namespace velt::shell::plugins {
namespace {

TEST(HttpScope, OnlyPlainHttpToTheLoopbackNamesOnAnyPort) {
    const std::vector<std::string> allowed = {
        "http://127.0.0.1:18080/health",
        "http://localhost:8080/v1/models",
        "http://LOCALHOST:8080/v1/models",
        "http://127.0.0.1/",
        "http://localhost:1/x?y=z",
        "HTTP://127.0.0.1:8080/v1/chat/completions",
    };
    for (const auto& url : allowed) {
        auto checked = check_url(url);
        EXPECT_TRUE(checked) << url << ": " << checked.message();
    }
    EXPECT_EQ(check_url("http://127.0.0.1:18080/health").value(), "http://127.0.0.1:18080/health");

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
