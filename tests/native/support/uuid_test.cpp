// The permissive UUID parser and the random identifiers.
#include <gtest/gtest.h>

#include <string>

#include "support/uuid.hpp"

namespace velt {
namespace {

TEST(Uuid, PermissiveForms) {
    const std::string h = "0f8fad5b-d9cb-469f-a165-70867728950e";
    struct row {
        std::string text;
        bool ok;
    };
    // Accepted: 32 hex digits in either case, bare or hyphenated 8-4-4-4-12, inside braces or
    // after a case-insensitive "urn:uuid:" prefix; misplaced hyphens, an unclosed brace, a non-hex
    // digit or a short count are refused.
    const row rows[] = {
        {h, true},
        {"0f8fad5bd9cb469fa16570867728950e", true},
        {"{" + h + "}", true},
        {"urn:uuid:" + h, true},
        {"URN:UUID:" + h, true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {"0f8fad5b-d9cb-469f-a165-70867728950", false},
        {"0f8fad5bd9cb-469f-a165-70867728950e-", false},
        {"{" + h, false},
        {"urn:uuld:" + h, false},
        {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
        {"0f8fad5b", false},
        {"", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(uuid::parse_permissive(r.text).has_value(), r.ok);
    }
    auto a = uuid::parse_permissive(h);
    auto b = uuid::parse_permissive("{0F8FAD5BD9CB469FA16570867728950E}");
    EXPECT_FALSE(b.has_value());  // braces hold the hyphenated form only
    ASSERT_TRUE(a.has_value());
    // The 16 bytes follow text order, so the first two hex digits give byte 0 and the last two
    // byte 15.
    EXPECT_EQ((*a)[0], 0x0f);
    EXPECT_EQ((*a)[15], 0x0e);
    EXPECT_EQ(uuid::new_v4().size(), 36u);
    // new_v4 returns the 36-character hyphenated text, whose index 14 holds the version digit.
    EXPECT_EQ(uuid::new_v4()[14], '4');
}

}  // namespace
}  // namespace velt
