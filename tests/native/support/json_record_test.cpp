// The strict record reader.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "support/json_record.hpp"

namespace velt {
namespace {

// Three fields in order, so an array input maps its elements by position and index 1 is always
// `name`; "Thing" appears only in the array-length and wrong-type messages.
TEST(JsonRecord, StrictReads) {
    static constexpr std::array<json::field_spec, 3> fields{{
        {"schemaVersion", json::field_kind::u32},
        {"name", json::field_kind::string},
        {"size", json::field_kind::u64},
    }};
    struct row {
        std::string input;
        std::string error;  // empty: accepted
    };
    // Members may come in any order and unknown members, even nested ones, are skipped, but each
    // listed field must appear once with a fitting type: 4294967296 is one past the u32 range, and
    // 1.0 is refused though its value is whole.
    const row rows[] = {
        {R"({"schemaVersion":1,"name":"a","size":2})", ""},
        {R"({"size":2,"extra":[1,{"x":1}],"name":"a","schemaVersion":1})", ""},
        {"[1,\"a\",2]\n ", ""},
        {R"({"schemaVersion":1,"name":"a","name":"b","size":2})", "duplicate field `name`"},
        {R"({"schemaVersion":1,"size":2})", "missing field `name`"},
        {R"({"schemaVersion":4294967296,"name":"a","size":2})", "invalid type: number, expected u32 for field `schemaVersion`"},
        {R"({"schemaVersion":-1,"name":"a","size":2})", "invalid type: number, expected u32 for field `schemaVersion`"},
        {R"({"schemaVersion":1.0,"name":"a","size":2})", "invalid type: number, expected u32 for field `schemaVersion`"},
        {R"({"schemaVersion":1,"name":3,"size":2})", "invalid type: number, expected a string for field `name`"},
        {"[1,\"a\"]", "invalid length 2, expected struct Thing with 3 elements"},
        {"\"x\"", "invalid type: string, expected struct Thing"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.input);
        auto v = json::read_flat_record(r.input, fields, "Thing");
        if (r.error.empty()) {
            ASSERT_TRUE(v.ok()) << v.message();
            // Every accepted row names "a", so element 1 shows the field landed in its place
            // whatever the input order.
            EXPECT_EQ((*v)[1], "a");
        } else {
            ASSERT_FALSE(v.ok());
            EXPECT_EQ(v.message(), r.error);
        }
    }
    // Text after a complete object is refused with a position in the message rather than a fixed
    // text.
    auto trailing = json::read_flat_record(R"({"schemaVersion":1,"name":"a","size":2} x)", fields, "Thing");
    ASSERT_FALSE(trailing.ok());
    EXPECT_NE(trailing.message().find("line 1, column"), std::string::npos) << trailing.message();
}

}  // namespace
}  // namespace velt
