#pragma once
// JSON on nlohmann's ordered_json: keys keep the order they were inserted in (declaration order of
// a record), parsing keeps file order.
//
// Writing: `to_compact` for replies and event payloads (no white space), `to_pretty` for stored
// files ("{" alone on the first line, two-space indent, `"key": value`, "}" last, no trailing line
// break). Both write non-ASCII characters and "/" as they are and replace invalid UTF-8 with
// U+FFFD instead of throwing, so text from files or processes can never make a writer fail.
// `to_ascii_compact` is `to_compact` with every non-ASCII character written as a \u escape (a
// pair of them beyond U+FFFF).
//
// Reading: `parse_strict` refuses duplicate keys (nlohmann keeps the last one silently) and never
// throws. The typed readers check the JSON type before converting: nlohmann's `get<>` would read
// `true` as 1 and `-1` as 18446744073709551615.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace velt::json {

using value = nlohmann::ordered_json;

// Makes room in `object` for `more` members beyond those it holds. An object keeps its members in
// one vector, and growing it copies every member held so far (a member cannot be moved without the
// chance of a throw), so a reply built member by member around a long text makes its room first.
void make_room(value& object, std::size_t more);

std::string to_compact(const value& v);
std::string to_pretty(const value& v);
std::string to_ascii_compact(const value& v);

// Parses `text` in time linear in its size; fails with the parser's description, "parse error at
// line L, column C: a NUL byte is not JSON" (a NUL byte outside a string: all of `text` is JSON or
// none is), "duplicate key `k`" (the first key met twice in one object), or "nested deeper than N
// levels" as soon as an array or object opens inside `max_depth` others (before the rest is read).
// A text with more than one fault names the parser's fault, the NUL or the depth before a
// duplicate key.
result<value> parse_strict(std::string_view text, std::size_t max_depth = std::numeric_limits<std::size_t>::max());

// The name of a JSON value's type as a reader reports it: "null", "boolean", "number", "string",
// "array" or "object".
std::string_view type_name(const value& v);

// Typed member readers. Each fails with "missing key `k`" when the member is absent and with
// "key `k` must be a <type>" when its type differs. `u64` accepts only non-negative integers
// (not 1.0), `i64` only integers.
result<std::string> get_string(const value& object, std::string_view key);
result<std::uint64_t> get_u64(const value& object, std::string_view key);
result<std::int64_t> get_i64(const value& object, std::string_view key);
result<bool> get_bool(const value& object, std::string_view key);
// Absent or null -> nullopt; otherwise as get_string.
result<std::optional<std::string>> get_optional_string(const value& object, std::string_view key);

}  // namespace velt::json
