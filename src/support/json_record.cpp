/*
 * Reads a flat JSON record against a table of field names and kinds, and writes values in a pretty
 * form that refuses invalid UTF-8. read_flat_record parses the bytes strictly, rewords a
 * duplicate-key message, then passes an object to from_object or an array to from_array. Both
 * check types with has_kind and build failure texts with wrong_field. The returned values are in
 * table order whichever shape was read, so a caller can index them by field position.
 */
#include "support/json_record.hpp"

#include <cstdint>
#include <string>

namespace velt::json {

namespace {

std::string_view expected_name(field_kind kind) {
    switch (kind) {
        case field_kind::u32: return "u32";
        case field_kind::u64: return "u64";
        case field_kind::string: return "a string";
    }
    return "a value";
}

bool has_kind(const value& v, field_kind kind) {
    switch (kind) {
        // Only non-negative integers up to 4294967295 pass, so 4294967296 is a type failure rather
        // than a truncated value.
        case field_kind::u32: return v.is_number_unsigned() && v.get<std::uint64_t>() <= UINT32_MAX;
        case field_kind::u64: return v.is_number_unsigned();
        case field_kind::string: return v.is_string();
    }
    return false;
}

failure wrong_field(const value& v, const field_spec& f) {
    std::string text = "invalid type: ";
    text += type_name(v);
    text += ", expected ";
    text += expected_name(f.kind);
    text += " for field `";
    text += f.name;
    text += "`";
    return fail(std::move(text));
}

result<std::vector<value>> from_object(const value& object, std::span<const field_spec> fields) {
    // Known keys are type-checked in document order, then the first absent one is reported.
    for (const auto& [key, v] : object.items()) {
        for (const auto& f : fields) {
            if (f.name == key && !has_kind(v, f.kind)) return wrong_field(v, f);
        }
    }
    std::vector<value> out;
    for (const auto& f : fields) {
        auto it = object.find(std::string(f.name));
        if (it == object.end()) return fail("missing field `" + std::string(f.name) + "`");
        out.push_back(*it);
    }
    return out;
}

result<std::vector<value>> from_array(const value& array, std::span<const field_spec> fields,
                                      std::string_view struct_name) {
    // For example, two elements against a three-field table fail with "invalid length 2, expected
    // struct … with 3 elements" before any element is checked.
    if (array.size() != fields.size()) {
        return fail("invalid length " + std::to_string(array.size()) + ", expected struct " + std::string(struct_name) +
                    " with " + std::to_string(fields.size()) + " elements");
    }
    std::vector<value> out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!has_kind(array[i], fields[i].kind)) return wrong_field(array[i], fields[i]);
        out.push_back(array[i]);
    }
    return out;
}

}  // namespace

result<std::string> to_pretty_strict(const value& v) {
    try {
        // Output is indented by 2 spaces with non-ASCII kept as it is; the strict handler throws
        // on invalid UTF-8, and that exception becomes a failure here.
        return v.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::ordered_json::exception& e) {
        return fail(e.what());
    }
}

result<std::vector<value>> read_flat_record(std::string_view bytes, std::span<const field_spec> fields,
                                            std::string_view struct_name) {
    auto parsed = parse_strict(bytes);
    if (!parsed) {
        static constexpr std::string_view dup = "duplicate key ";
        const std::string& m = parsed.message();
        // Only the parser's duplicate-key text is reworded, keeping whatever follows its prefix;
        // every other parse failure passes through unchanged.
        if (m.starts_with(dup)) return fail("duplicate field " + m.substr(dup.size()));
        return parsed.error();
    }
    if (parsed->is_object()) return from_object(*parsed, fields);
    if (parsed->is_array()) return from_array(*parsed, fields, struct_name);
    return fail("invalid type: " + std::string(type_name(*parsed)) + ", expected struct " + std::string(struct_name));
}

}  // namespace velt::json
