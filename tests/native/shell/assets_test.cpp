#include "shell/assets.hpp"
#include "support/sha256.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace velt::shell::assets {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Assets, EveryFileOfDistIsServedByteIdentical) {
    const fs::path dist = VELT_DIST_DIR;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const std::string path = "/" + fs::relative(entry.path(), dist).generic_string();
        SCOPED_TRACE(path);
        const auto* asset = find(embedded(), path);
        ASSERT_NE(asset, nullptr);
        EXPECT_EQ(asset->path, path);
        auto bytes = decompress(*asset);
        ASSERT_TRUE(bytes.ok()) << bytes.message();
        EXPECT_EQ(*bytes, slurp(entry.path()));
    }
    EXPECT_EQ(embedded().assets.size(), files);
}

TEST(Assets, ScriptHashesMatchTheServedScripts) {
    std::set<std::string> expected;
    for (const auto& asset : embedded().assets) {
        if (!asset.path.ends_with(".js")) continue;
        EXPECT_EQ(asset.mime, "text/javascript; charset=utf-8");
        expected.insert("'sha256-" + sha256::to_base64(sha256::of(*decompress(asset))) + "'");
    }
    ASSERT_FALSE(expected.empty());
    std::set<std::string> listed;
    for (auto h : embedded().script_hashes) {
        EXPECT_EQ(h.size(), 53u);
        listed.insert(std::string(h));
    }
    EXPECT_EQ(listed, expected);
    ASSERT_EQ(embedded().pages.size(), 1u);
    EXPECT_EQ(embedded().pages[0].page, "/index.html");
    EXPECT_TRUE(embedded().pages[0].hashes.empty());
}

TEST(Assets, LookupFallsBackInOrder) {
    static const unsigned char none[] = {0};
    const embedded_asset table_assets[] = {
        {"/index.html", "text/html", none, 1, 0},
        {"/about.html", "text/html", none, 1, 0},
        {"/docs/index.html", "text/html", none, 1, 0},
        {"/docs", "text/plain", none, 1, 0},
    };
    const asset_table table{table_assets, {}, {}};
    struct row {
        const char* request;
        const char* served;
    } cases[] = {
        {"/about.html", "/about.html"}, {"/about", "/about.html"},           {"/docs", "/docs"},
        {"/docs/", "/docs/index.html"}, {"/no/such/file.js", "/index.html"}, {"/", "/index.html"},
        {"", "/index.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_NE(find(table, c.request), nullptr);
        EXPECT_EQ(find(table, c.request)->path, c.served);
    }
    EXPECT_EQ(find(embedded(), "/does-not-exist")->path, "/index.html");
}

}  // namespace
}  // namespace velt::shell::assets
