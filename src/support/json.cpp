#include "support/json.hpp"

#include <set>
#include <vector>

namespace velt::json {

namespace {

constexpr auto k_replace = nlohmann::ordered_json::error_handler_t::replace;

std::string backticked(std::string_view key) {
    std::string out = "`";
    out += key;
    out += "`";
    return out;
}

result<const value*> member(const value& object, std::string_view key) {
    if (!object.is_object()) return fail("expected a JSON object");
    auto it = object.find(std::string(key));
    if (it == object.end()) return fail("missing key " + backticked(key));
    return &*it;
}

failure wrong_type(std::string_view key, std::string_view type) {
    return fail("key " + backticked(key) + " must be " + std::string(type));
}

}  // namespace

void make_room(value& object, std::size_t more) {
    auto& members = object.get_ref<value::object_t&>();
    members.reserve(members.size() + more);
}

std::string to_compact(const value& v) { return v.dump(-1, ' ', false, k_replace); }

std::string to_pretty(const value& v) { return v.dump(2, ' ', false, k_replace); }

result<value> parse_strict(std::string_view text, std::size_t max_depth) {
    struct too_deep {};
    std::vector<std::set<std::string>> seen;
    std::string duplicate;
    auto callback = [&](int depth, nlohmann::ordered_json::parse_event_t event, value& parsed) {
        using event_t = nlohmann::ordered_json::parse_event_t;
        // `depth` counts the containers around this one.
        if ((event == event_t::object_start || event == event_t::array_start) &&
            static_cast<std::size_t>(depth) >= max_depth)
            throw too_deep{};
        if (event == event_t::object_start) {
            seen.emplace_back();
        } else if (event == event_t::object_end) {
            if (!seen.empty()) seen.pop_back();
        } else if (event == event_t::key && !seen.empty() && parsed.is_string()) {
            if (!seen.back().insert(parsed.get<std::string>()).second && duplicate.empty())
                duplicate = parsed.get<std::string>();
        }
        return true;
    };
    try {
        value parsed = value::parse(text.begin(), text.end(), callback, true, false);
        if (!duplicate.empty()) return fail("duplicate key " + backticked(duplicate));
        return parsed;
    } catch (const nlohmann::ordered_json::exception& e) {
        return fail(e.what());
    } catch (const too_deep&) {
        return fail("nested deeper than " + std::to_string(max_depth) + " levels");
    }
}

std::string_view type_name(const value& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float: return "number";
        case nlohmann::json::value_t::string: return "string";
        case nlohmann::json::value_t::array: return "array";
        case nlohmann::json::value_t::object: return "object";
        default: return "value";
    }
}

result<std::string> get_string(const value& object, std::string_view key) {
    auto m = member(object, key);
    if (!m) return m.error();
    if (!(*m)->is_string()) return wrong_type(key, "a string");
    return (*m)->get<std::string>();
}

result<std::uint64_t> get_u64(const value& object, std::string_view key) {
    auto m = member(object, key);
    if (!m) return m.error();
    if (!(*m)->is_number_unsigned()) return wrong_type(key, "a non-negative integer");
    return (*m)->get<std::uint64_t>();
}

result<std::int64_t> get_i64(const value& object, std::string_view key) {
    auto m = member(object, key);
    if (!m) return m.error();
    const value& v = **m;
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return wrong_type(key, "an integer");
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    if (!v.is_number_integer()) return wrong_type(key, "an integer");
    return v.get<std::int64_t>();
}

result<bool> get_bool(const value& object, std::string_view key) {
    auto m = member(object, key);
    if (!m) return m.error();
    if (!(*m)->is_boolean()) return wrong_type(key, "a boolean");
    return (*m)->get<bool>();
}

result<std::optional<std::string>> get_optional_string(const value& object, std::string_view key) {
    if (!object.is_object()) return fail("expected a JSON object");
    auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return wrong_type(key, "a string or null");
    return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace velt::json

