// The built-in context: product, window, icon and version.
#include <gtest/gtest.h>

#include <cstddef>

#include "shell/assets.hpp"
#include "shell/context.hpp"

namespace velt::shell {
namespace {

// build_context reads only the embedded assets; the expectations pin the product, the parsed
// version, the window geometry and the icon pixels.
TEST(Context, ProductWindowAndIconAreTheBuiltInOnes) {
    auto context = build_context(assets::embedded());
    ASSERT_TRUE(context.ok());
    EXPECT_EQ(context->product.name, "Velt");
    EXPECT_EQ(context->product.identifier, "app.velt.local");
    EXPECT_EQ(context->version.major, 0u);
    EXPECT_EQ(context->version.minor, 9u);
    EXPECT_EQ(context->version.patch, 9u);
    EXPECT_EQ(context->version.pre, "beta.1");
    EXPECT_EQ(context->window.label, "main");
    EXPECT_EQ(context->window.title, "Velt \xE2\x80\x94 0.9.9 BETA");
    EXPECT_EQ(context->window.width, 1440);
    EXPECT_EQ(context->window.height, 900);
    EXPECT_EQ(context->window.min_width, 900);
    EXPECT_EQ(context->window.min_height, 640);
    // 4096 bytes are 1024 RGBA pixels at four bytes each.
    ASSERT_EQ(context->icon_rgba.size(), 4096u);
    std::size_t opaque = 0;
    // Starting at index 3 and stepping by 4 visits each pixel's alpha byte; between 512 and 1024
    // of the 1024 pixels, both bounds excluded, must be fully opaque.
    for (std::size_t i = 3; i < 4096; i += 4) opaque += context->icon_rgba[i] == 0xFF;
    EXPECT_GT(opaque, 512u);
    EXPECT_LT(opaque, 1024u);
    EXPECT_FALSE(context->build.dev_url.has_value());
    EXPECT_EQ(context->build.sidecar, "runtime-sidecar/llama-server");
}

TEST(Context, VersionParsing) {
    // Each of these is rejected: only two components, a dash with an empty pre-release, and a
    // non-numeric component.
    EXPECT_FALSE(parse_version("0.9").has_value());
    EXPECT_FALSE(parse_version("0.9.9-").has_value());
    EXPECT_FALSE(parse_version("x.9.9").has_value());
    auto plain = parse_version("1.2.3");
    ASSERT_TRUE(plain.has_value());
    // Without a dash, the pre-release part is the empty string.
    EXPECT_EQ(plain->pre, "");
}

}  // namespace
}  // namespace velt::shell
