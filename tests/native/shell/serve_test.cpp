// Serving the page: the security policy, its nonces and the asset table.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "shell/context.hpp"
#include "shell/serve.hpp"

namespace velt::shell {
namespace {

std::string brotli(std::string_view text) {
    std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// A small asset table: a page with two script-nonce placeholders and one style placeholder, a
// script and a stylesheet.
struct fake_table {
    std::string html = "<script nonce=\"__VELT_SCRIPT_NONCE__\"></script><script nonce=\"__VELT_SCRIPT_NONCE__\">"
                       "</script><style nonce=\"__VELT_STYLE_NONCE__\"></style>";
    std::string js = "console.log('__VELT_SCRIPT_NONCE__')";
    std::string html_b = brotli(html), js_b = brotli(js);
    std::array<assets::embedded_asset, 2> items{{
        {"/index.html", "text/html; charset=utf-8", reinterpret_cast<const unsigned char*>(html_b.data()),
         html_b.size(), html.size()},
        {"/assets/app-1.js", "text/javascript; charset=utf-8", reinterpret_cast<const unsigned char*>(js_b.data()),
         js_b.size(), js.size()},
    }};
    std::array<std::string_view, 2> hashes{"'sha256-AAAA'", "'sha256-BBBB'"};
    assets::asset_table table{items, hashes, {}};
};

result<std::string> counting_nonce() {
    static int n = 0;
    return "n" + std::to_string(++n);
}

TEST(Policy, HeaderHasTheSixDirectivesWithTheScriptHashes) {
    fake_table fake;
    auto context = build_context(fake.table);
    ASSERT_TRUE(context.ok());
    EXPECT_EQ(policy_header(*context),
              "connect-src 'self'; default-src 'self'; font-src 'self' data:; img-src 'self' data: blob:; "
              "script-src 'self' 'sha256-AAAA' 'sha256-BBBB'; style-src 'self' 'unsafe-inline'");
    EXPECT_EQ(policy_header(*context, {{"s1", "s2"}, {"t1"}}),
              "connect-src 'self'; default-src 'self'; font-src 'self' data:; img-src 'self' data: blob:; "
              "script-src 'self' 'nonce-s1' 'nonce-s2' 'sha256-AAAA' 'sha256-BBBB'; "
              "style-src 'self' 'unsafe-inline' 'nonce-t1'");
}

TEST(Policy, TheEmbeddedPageGetsTheEmbeddedScriptHashesAndNoNonce) {
    auto context = build_context(assets::embedded());
    ASSERT_TRUE(context.ok());
    auto served = serve(*context, "velt://localhost/index.html");
    ASSERT_TRUE(served.ok()) << served.message();
    std::string expected_script_src = "script-src 'self'";
    for (auto h : assets::embedded().script_hashes) expected_script_src += " " + std::string(h);
    const std::string& csp = served->headers.at(1).second;
    EXPECT_NE(csp.find(expected_script_src + ";"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("nonce"), std::string::npos);
}

TEST(Serve, EachPlaceholderGetsAFreshNonceListedInThePolicy) {
    fake_table fake;
    auto context = build_context(fake.table);
    auto served = serve(*context, "velt://localhost/", counting_nonce);
    ASSERT_TRUE(served.ok()) << served.message();
    // Three fresh nonces, one per occurrence, none of them repeated.
    const std::string body = served->body;
    EXPECT_EQ(body.find("__VELT_"), std::string::npos);
    std::set<std::string> seen;
    for (std::size_t at = body.find("nonce=\""); at != std::string::npos; at = body.find("nonce=\"", at + 1))
        seen.insert(body.substr(at + 7, body.find('"', at + 7) - at - 7));
    ASSERT_EQ(seen.size(), 3u);
    ASSERT_EQ(served->headers.size(), 2u);
    EXPECT_EQ(served->headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"}));
    EXPECT_EQ(served->headers[1].first, "Content-Security-Policy");
    const std::string& csp = served->headers[1].second;
    auto script_src = csp.substr(csp.find("script-src"));
    script_src = script_src.substr(0, script_src.find(';'));
    auto style_src = csp.substr(csp.find("style-src"));
    std::size_t in_script = 0, in_style = 0;
    for (const auto& n : seen) {
        in_script += script_src.find("'nonce-" + n + "'") != std::string::npos;
        in_style += style_src.find("'nonce-" + n + "'") != std::string::npos;
    }
    EXPECT_EQ(in_script, 2u);
    EXPECT_EQ(in_style, 1u);
}

TEST(Serve, ScriptsAreServedAsTheyAreWithTheirTypeAndThePolicy) {
    fake_table fake;
    auto context = build_context(fake.table);
    auto served = serve(*context, "velt://localhost/assets/app-1.js?v=1#x", counting_nonce);
    ASSERT_TRUE(served.ok());
    EXPECT_EQ(served->body, fake.js);  // placeholders are replaced in pages only
    EXPECT_EQ(served->headers[0].second, "text/javascript; charset=utf-8");
    EXPECT_EQ(served->headers[1].first, "Content-Security-Policy");
}

TEST(Serve, UnknownPathsFallBackToThePageAndOtherAddressesAreRefused) {
    fake_table fake;
    auto context = build_context(fake.table);
    for (const char* uri : {"velt://localhost/missing", "velt://localhost/assets/", "velt://localhost/?q=1"}) {
        SCOPED_TRACE(uri);
        auto served = serve(*context, uri, counting_nonce);
        ASSERT_TRUE(served.ok());
        EXPECT_EQ(served->headers[0].second, "text/html; charset=utf-8");
    }
    for (const char* uri : {"velt://other/index.html", "velt://localhost", "velt://localhost.evil/index.html",
                            "http://localhost/index.html", "velt://localhost:80/index.html"}) {
        SCOPED_TRACE(uri);
        EXPECT_FALSE(serve(*context, uri, counting_nonce).ok());
    }
    auto no_random = serve(*context, "velt://localhost/index.html", [] { return result<std::string>(fail("x")); });
    EXPECT_FALSE(no_random.ok());
}

TEST(Serve, RealNoncesAreBase64AndDiffer) {
    auto a = new_nonce(), b = new_nonce();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->size(), 44u);
    EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
}

}  // namespace
}  // namespace velt::shell
