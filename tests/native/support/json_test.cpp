#include "support/json.hpp"

#include <iterator>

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

// `levels` containers opening `kinds` in turn ('[' an array, '{' an object under key "k"), the
// innermost holding `inner`.
std::string nest(std::size_t levels, std::string_view kinds, const std::string& inner = "1") {
    std::string open, close;
    for (std::size_t i = 0; i < levels; ++i) {
        const bool array = kinds[i % kinds.size()] == '[';
        open += array ? "[" : "{\"k\":";
        close.insert(0, array ? "]" : "}");
    }
    return open + inner + close;
}

// `count` members "k0", "k1", ... of value 0, then `tail`, in one object.
std::string object_of(std::size_t count, const std::string& tail = "") {
    std::string out = "{";
    for (std::size_t i = 0; i < count; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return out + tail + "}";
}

// `count` copies of `element` in one array.
std::string array_of(std::size_t count, const std::string& element) {
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + element;
    return out + "]";
}

TEST(Json, ParseStrictReadsEveryShapeNearTheBoundsAsWritten) {
    // Each text is in the compact form, so the value read back writes the very same text.
    const std::string shapes[] = {
        nest(64, "["),
        nest(64, "{"),
        nest(64, "[{"),
        nest(64, "{["),
        nest(62, "[", "{\"a\":1,\"b\":[],\"c\":{}}"),
        nest(62, "{", array_of(1000, "{\"k\":0}")),
        array_of(100'000, "{\"k\":0}"),
        array_of(100'000, "0"),
        array_of(10'000, nest(63, "[", "-1")),
        object_of(20'000),
        "{\"z\":1,\"a\":2,\"m\":{\"z\":3,\"a\":4}}",
        "[{\"a\":1},{\"a\":2},{\"a\":{\"a\":{\"a\":3}}}]",
        "{\"\":0,\"\\u0000\":1}",
        "[18446744073709551615,-9223372036854775808,1.5,-0.0,true,false,null,\"\\\"\\\\\",\"è\"]",
        "\"" + std::string(100'000, 'x') + "\"",
        "0",
        "{}",
        "[]",
    };
    for (const std::string& text : shapes) {
        SCOPED_TRACE(text.substr(0, 80));
        auto parsed = parse_strict(text, 64);
        if (!parsed.ok()) {
            ADD_FAILURE() << parsed.message();
            continue;
        }
        EXPECT_EQ(to_compact(*parsed), text);
    }
    // The types a reader checks come out as the text wrote them.
    auto numbers = *parse_strict("[18446744073709551615,-1,1,1.0]");
    EXPECT_TRUE(numbers[0].is_number_unsigned());
    EXPECT_TRUE(numbers[1].is_number_integer() && !numbers[1].is_number_unsigned());
    EXPECT_TRUE(numbers[2].is_number_unsigned());
    EXPECT_TRUE(numbers[3].is_number_float());
    // Members keep the order of the text.
    auto object = *parse_strict(object_of(20'000));
    ASSERT_EQ(object.size(), 20'000u);
    EXPECT_EQ(object.begin().key(), "k0");
    EXPECT_EQ((--object.end()).key(), "k19999");
    EXPECT_EQ(std::distance(object.begin(), object.find("k12345")), 12345);
}

TEST(Json, ParseStrictRefusesEachFaultWithItsText) {
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        // Depth: the 65th container, wherever it opens.
        {nest(65, "["), "nested deeper than 64 levels"},
        {nest(65, "{"), "nested deeper than 64 levels"},
        {nest(65, "{["), "nested deeper than 64 levels"},
        {nest(64, "[", "{}"), "nested deeper than 64 levels"},
        {nest(64, "{", "[]"), "nested deeper than 64 levels"},
        {"[" + array_of(1000, nest(63, "[")) + "," + nest(64, "[") + "]", "nested deeper than 64 levels"},
        {nest(65, "[") + " not JSON", "nested deeper than 64 levels"},
        {std::string(100'000, '{'), "[json.exception.parse_error.101] parse error at line 1, column 2: syntax "
                                    "error while parsing object key - unexpected '{'; expected string literal"},
        {std::string(100'000, '['), "nested deeper than 64 levels"},
        // Duplicates: at the top, at depth, inside the last of many objects, at the end of a large
        // object, spelled with an escape, with the same key in sibling objects allowed.
        {"{\"a\":1,\"a\":2}", "duplicate key `a`"},
        {nest(63, "[", "{\"a\":1,\"b\":2,\"a\":3}"), "duplicate key `a`"},
        {nest(63, "{", "{\"k\":1,\"k\":1}"), "duplicate key `k`"},
        {"[" + array_of(1000, "{\"a\":1}") + ",{\"a\":1,\"b\":2,\"a\":3}]", "duplicate key `a`"},
        {object_of(2, ",\"k0\":0"), "duplicate key `k0`"},
        {object_of(15, ",\"k14\":0"), "duplicate key `k14`"},
        {object_of(16, ",\"k0\":0"), "duplicate key `k0`"},
        {object_of(17, ",\"k16\":0"), "duplicate key `k16`"},
        {object_of(20'000, ",\"k0\":0"), "duplicate key `k0`"},
        {object_of(20'000, ",\"k19999\":0"), "duplicate key `k19999`"},
        {"{\"\\u0061\":1,\"a\":2}", "duplicate key `a`"},
        {"{\"\":1,\"\":2}", "duplicate key ``"},
        {"{\"a\":{\"b\":1},\"b\":{\"a\":1},\"a\":0}", "duplicate key `a`"},
        // The first duplicate is the one named.
        {"{\"b\":1,\"a\":1,\"a\":2,\"b\":2}", "duplicate key `a`"},
        // The parser's own text comes before a duplicate, and so does a depth met after one.
        {"{\"a\":1,\"a\":2} trailing", "[json.exception.parse_error.101] parse error at line 1, column 17: syntax "
                                        "error while parsing value - invalid literal; last read: '2} tra'; expected "
                                        "end of input"},
        {"{\"a\":1,\"a\":2,\"b\":" + nest(64, "[") + "}", "nested deeper than 64 levels"},
        {"", "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
             "unexpected end of input; expected '[', '{', or a literal"},
        {"[1,2", "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error while parsing "
                 "array - unexpected end of input; expected ']'"},
        {"{\"a\":1e999}", "[json.exception.out_of_range.406] number overflow parsing '1e999'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        auto parsed = parse_strict(c.text, 64);
        EXPECT_EQ(parsed.ok() ? "parsed" : parsed.message(), c.message);
    }
}

// The parser reads a NUL byte as the end of the text; the text after it must not be lost unseen.
TEST(Json, ParseStrictRefusesANulByteWhereItStands) {
    using namespace std::string_literals;
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"123\0"s, "parse error at line 1, column 4: a NUL byte is not JSON"},
        {"{}\0"s, "parse error at line 1, column 3: a NUL byte is not JSON"},
        {"{\"cmd\":\"x\",\"args\":{}}\0\"}{]["s, "parse error at line 1, column 22: a NUL byte is not JSON"},
        {"\0"s, "parse error at line 1, column 1: a NUL byte is not JSON"},
        {"\0{}"s, "parse error at line 1, column 1: a NUL byte is not JSON"},
        {"[1,\n 2 \0]"s, "parse error at line 2, column 4: a NUL byte is not JSON"},
        {"{\"a\":\0}"s, "parse error at line 1, column 6: a NUL byte is not JSON"},
        {"{\"a\\\"\":1\0}"s, "parse error at line 1, column 9: a NUL byte is not JSON"},
        // A NUL is named before a duplicate key met earlier, as any other fault of the text.
        {"{\"a\":1,\"a\":2}\0"s, "parse error at line 1, column 14: a NUL byte is not JSON"},
        // What comes before the NUL is judged first.
        {"[1,]\0"s, "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing "
                     "value - unexpected ']'; expected '[', '{', or a literal"},
        {nest(65, "[") + "\0"s, "nested deeper than 64 levels"},
        // Inside a string a NUL is a control character that must be escaped.
        {"[\"a\0b\"]"s, "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while "
                        "parsing value - invalid string: control character U+0000 (NUL) must be escaped to "
                        "\\u0000; last read: '\"a<U+0000>'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_strict(c.text, 64);
        EXPECT_EQ(parsed.ok() ? "parsed" : parsed.message(), c.message);
    }
    EXPECT_EQ(parse_strict("[\"a\\u0000b\"]")->at(0), "a\0b"s);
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
