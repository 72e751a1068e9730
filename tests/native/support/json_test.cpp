#include "support/json.hpp"

#include <gtest/gtest.h>

namespace velt::json {
namespace {

TEST(Json, PrettyFormKeepsOrderAndWritesTextAsItIs) {
    value v;
    v["schemaVersion"] = 1;
    v["originalPath"] = "/home/è/ü.docx";
    v["nested"] = value::array({1, value::array({"a"}), value::object()});
    v["none"] = nullptr;
    EXPECT_EQ(to_pretty(v),
              "{\n"
              "  \"schemaVersion\": 1,\n"
              "  \"originalPath\": \"/home/è/ü.docx\",\n"
              "  \"nested\": [\n"
              "    1,\n"
              "    [\n"
              "      \"a\"\n"
              "    ],\n"
              "    {}\n"
              "  ],\n"
              "  \"none\": null\n"
              "}");
}

TEST(Json, CompactFormHasNoWhiteSpaceAndReplacesInvalidUtf8) {
    value v;
    v["b"] = true;
    v["a"] = std::string("x\xff" "y");
    EXPECT_EQ(to_compact(v), "{\"b\":true,\"a\":\"x\xEF\xBF\xBDy\"}");
}

TEST(Json, ParseStrictRefusesDuplicateKeysAtAnyDepth) {
    EXPECT_TRUE(parse_strict(R"({"a":1,"b":{"a":2}})").ok());
    auto top = parse_strict(R"({"a":1,"a":2})");
    ASSERT_FALSE(top.ok());
    EXPECT_EQ(top.message(), "duplicate key `a`");
    EXPECT_FALSE(parse_strict(R"({"x":[{"k":1,"k":1}]})").ok());
    EXPECT_FALSE(parse_strict("{\"a\":1} trailing").ok());
    EXPECT_FALSE(parse_strict("").ok());
}

TEST(Json, ParseStrictStopsAtTheDepthBound) {
    // `levels` containers, arrays and objects alternating, each holding the next.
    auto nested = [](std::size_t levels, const std::string& tail) {
        std::string open, close;
        for (std::size_t i = 0; i < levels; ++i) {
            open += i % 2 == 0 ? "[" : "{\"k\":";
            close.insert(0, i % 2 == 0 ? "]" : "}");
        }
        return open + "1" + close + tail;
    };
    EXPECT_TRUE(parse_strict(nested(4, ""), 4).ok());
    auto deep = parse_strict(nested(5, ""), 4);
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.message(), "nested deeper than 4 levels");
    // The bound is met before the end: a text that would fail later fails on its depth.
    EXPECT_EQ(parse_strict(std::string(100'000, '['), 64).message(), "nested deeper than 64 levels");
    EXPECT_EQ(parse_strict(nested(64, ""), 64).ok(), true);
    // Without a bound the parser's own limit is its memory.
    EXPECT_TRUE(parse_strict(nested(1'000, "")).ok());
}

TEST(Json, TypedReadersCheckTheTypeFirst) {
    auto v = *parse_strict(R"({"t":true,"neg":-1,"f":1.0,"s":"x","u":18446744073709551615,"n":null})");
    EXPECT_EQ(get_u64(v, "t").message(), "key `t` must be a non-negative integer");
    EXPECT_FALSE(get_u64(v, "neg").ok());
    EXPECT_FALSE(get_u64(v, "f").ok());
    EXPECT_EQ(*get_u64(v, "u"), 18446744073709551615ull);
    EXPECT_EQ(*get_i64(v, "neg"), -1);
    EXPECT_FALSE(get_i64(v, "u").ok());
    EXPECT_FALSE(get_bool(v, "s").ok());
    EXPECT_EQ(get_string(v, "missing").message(), "missing key `missing`");
    EXPECT_EQ(*get_string(v, "s"), "x");
    EXPECT_FALSE(get_optional_string(v, "n")->has_value());
    EXPECT_FALSE(get_optional_string(v, "t").ok());
}

}  // namespace
}  // namespace velt::json
