#pragma once
// Strict reader for the knowledge store's flat JSON records (cache metadata, document records,
// folder bindings).
//
// The bytes must be one JSON value and nothing but white space after it. An object must hold
// every field of the table exactly once, in any order; other keys are ignored. A JSON array of
// exactly the fields' values, in table order, is accepted as well. Failure texts:
//   "duplicate field `k`", "missing field `k`",
//   "invalid type: <json type>, expected <u32|u64|a string> for field `k`",
//   "invalid type: <json type>, expected struct <Name>",
//   "invalid length N, expected struct <Name> with M elements",
// or the JSON parser's own text (with line and column).

#include <span>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace velt::json {

enum class field_kind { u32, u64, string };

struct field_spec {
    std::string_view name;
    field_kind kind;
};

// The stored pretty form (as `to_pretty`), but text that is not valid UTF-8 is refused with the
// writer's own error instead of being replaced, so a stored key never differs from its value.
result<std::string> to_pretty_strict(const value& v);

// The fields' values in table order.
result<std::vector<value>> read_flat_record(std::string_view bytes, std::span<const field_spec> fields,
                                            std::string_view struct_name);

}  // namespace velt::json
