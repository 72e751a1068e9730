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

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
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

// --- Records described once -----------------------------------------------------------------------
// A record's one field list: each JSON key with the member that holds it, in the stored key order.
// The strict reader's table, the writer (`write_record`) and the parse (`read_record`) are all
// built from it, and a member's kind follows from its type (std::uint32_t, std::uint64_t or
// std::string; any other type does not compile).

template <class Record, class Member>
struct field {
    std::string_view name;
    Member Record::*member;
};
template <class Record, class Member>
field(std::string_view, Member Record::*) -> field<Record, Member>;

template <class Member>
constexpr field_kind kind_of_member() {
    if constexpr (std::is_same_v<Member, std::uint32_t>) {
        return field_kind::u32;
    } else if constexpr (std::is_same_v<Member, std::uint64_t>) {
        return field_kind::u64;
    } else {
        static_assert(std::is_same_v<Member, std::string>, "a record field is a u32, a u64 or a string");
        return field_kind::string;
    }
}

template <class Record, class... Members>
struct record_layout {
    std::string_view struct_name;  // named by the reader's failure texts
    std::tuple<field<Record, Members>...> fields;

    constexpr std::array<field_spec, sizeof...(Members)> specs() const {
        return std::apply(
            [](const auto&... f) {
                return std::array<field_spec, sizeof...(Members)>{field_spec{f.name, kind_of_member<Members>()}...};
            },
            fields);
    }
};

template <class Record, class... Members>
constexpr record_layout<Record, Members...> layout(std::string_view struct_name, field<Record, Members>... fields) {
    return {struct_name, {fields...}};
}

// The record as a JSON object, keys in list order.
template <class Record, class... Members>
value write_record(const record_layout<Record, Members...>& l, const Record& r) {
    value v = value::object();
    make_room(v, sizeof...(Members));
    std::apply([&](const auto&... f) { ((v[std::string(f.name)] = r.*(f.member)), ...); }, l.fields);
    return v;
}

// Strict read (as `read_flat_record`) into a record; every listed member is set.
template <class Record, class... Members>
result<Record> read_record(const record_layout<Record, Members...>& l, std::string_view bytes) {
    constexpr std::size_t count = sizeof...(Members);
    const std::array<field_spec, count> specs = l.specs();
    auto values = read_flat_record(bytes, specs, l.struct_name);
    if (!values) return values.error();
    Record r{};
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((r.*(f.member) = (*values)[i++].template get<Members>()), ...); }, l.fields);
    return r;
}

}  // namespace velt::json
