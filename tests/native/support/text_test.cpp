/*
 * Checks that each maximal invalid UTF-8 subpart becomes one U+FFFD (EF BF BD), that the output
 * always validates, and that trimming strips only White_Space characters at both ends, keeping
 * invisible non-space ones such as U+200B.
 */
#include "support/text.hpp"

#include <gtest/gtest.h>

namespace velt::text {
namespace {

TEST(Text, LossyUtf8ReplacesEachMaximalInvalidSubpart) {
    struct row {
        const char* name;
        std::string in;
        std::string out;
    };
    const std::string r = "\xEF\xBF\xBD";
    // A well-begun but truncated sequence becomes one replacement; in the overlong, surrogate and
    // above-range rows the lead byte fails on its next byte, so each byte is replaced alone.
    const row cases[] = {
        {"valid stays", "è ü 日本 🙂", "è ü 日本 🙂"},
        {"lone continuation", "a\x80" "b", "a" + r + "b"},
        {"truncated three-byte", "a\xE2\x82", "a" + r},
        {"truncated then ascii", "\xE2\x82z", r + "z"},
        {"overlong", "\xC0\xAF", r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"bad byte", "\xFF", r},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lossy_utf8(c.in), c.out);
        EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in)));
        // Input is valid exactly when the lossy form leaves it unchanged.
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    }
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_white_space(" \t\n\xC2\xA0" "ciao\xE3\x80\x80\xE2\x80\xA8 "), "ciao");
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // U+200B is not White_Space
    EXPECT_EQ(trim_white_space("   "), "");
    EXPECT_EQ(trim_white_space("a b"), "a b");
}

}  // namespace
}  // namespace velt::text
