#include "support/json.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_set>
#include <utility>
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

// Builds the value from the parser's events in one pass: each event costs the same however much
// was read before it. It refuses a container opening inside `max_depth` others at once, and notes
// the first key met twice in one object; the parse goes on after that, so that a syntax fault or
// the depth bound met later is still the one reported, as before.
class strict_builder {
    // An object's members: the ordered map's own vector, read and grown without the map's
    // linear search by key (the duplicate check below takes its place).
    using member_list = value::object_t::Container;

public:
    explicit strict_builder(std::size_t max_depth) : max_depth_(max_depth) {}

    bool null() { return place(nullptr); }
    bool boolean(bool v) { return place(v); }
    bool number_integer(value::number_integer_t v) { return place(v); }
    bool number_unsigned(value::number_unsigned_t v) { return place(v); }
    bool number_float(value::number_float_t v, const value::string_t&) { return place(v); }
    bool string(value::string_t& v) { return place(std::move(v)); }
    bool binary(value::binary_t& v) { return place(value::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(value::value_t::object); }
    bool start_array(std::size_t) { return open(value::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(value::string_t& k) {
        frame& top = open_.back();
        member_list& members = top.container->get_ref<value::object_t&>();
        members.emplace_back(std::move(k), nullptr);
        slot_ = &members.back().second;
        if (top.seen_before(members) && !duplicate_) duplicate_ = members.back().first;
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const value::exception& e) {
        error_ = e.what();
        error_position_ = position;
        return false;
    }

    // Whether the parse went on to read the byte at `offset`: it ended there or later, neither at
    // a fault found before it nor at the depth bound.
    bool read_up_to(std::size_t offset) const {
        if (too_deep_) return false;
        return !error_ || error_position_ > offset;
    }

    result<value> outcome() && {
        if (error_) return fail(*error_);
        if (too_deep_) return fail("nested deeper than " + std::to_string(max_depth_) + " levels");
        if (duplicate_) return fail("duplicate key " + backticked(*duplicate_));
        return std::move(root_);
    }

private:
    // An open container. An object's keys are compared one by one while it is small; from
    // `k_scan_limit` members on, a hash set of their positions answers instead.
    struct frame {
        static constexpr std::size_t k_scan_limit = 16;

        struct key_hash {
            const member_list* members;
            std::size_t operator()(std::size_t i) const { return std::hash<std::string>{}((*members)[i].first); }
        };
        struct key_equal {
            const member_list* members;
            bool operator()(std::size_t a, std::size_t b) const { return (*members)[a].first == (*members)[b].first; }
        };

        value* container;
        std::unordered_set<std::size_t, key_hash, key_equal> positions{0, key_hash{nullptr}, key_equal{nullptr}};

        // Whether the last member's key is held by an earlier one.
        bool seen_before(const member_list& members) {
            const std::size_t last = members.size() - 1;
            if (members.size() <= k_scan_limit) {
                for (std::size_t i = 0; i < last; ++i)
                    if (members[i].first == members[last].first) return true;
                return false;
            }
            if (positions.empty()) {
                positions = decltype(positions)(2 * k_scan_limit, key_hash{&members}, key_equal{&members});
                for (std::size_t i = 0; i < last; ++i) positions.insert(i);
            }
            return !positions.insert(last).second;
        }
    };

    // A scalar read: placed, and the parse goes on.
    template <class T>
    bool place(T&& v) {
        put(std::forward<T>(v));
        return true;
    }

    // Makes the value from `v` where the text puts it (in its place, not moved there: most of a
    // large array is scalars) and returns where it lives. A container that is open is always the
    // last thing placed in its parent, so pointers to the open ones stay valid.
    template <class T>
    value* put(T&& v) {
        if (open_.empty()) {
            root_ = value(std::forward<T>(v));
            return &root_;
        }
        value& parent = *open_.back().container;
        if (parent.is_array()) return &parent.get_ref<value::array_t&>().emplace_back(std::forward<T>(v));
        *slot_ = value(std::forward<T>(v));
        return slot_;
    }

    bool open(value::value_t kind) {
        if (open_.size() >= max_depth_) {
            too_deep_ = true;
            return false;
        }
        open_.push_back(frame{put(kind)});
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    std::size_t max_depth_;
    value root_;
    std::vector<frame> open_;
    value* slot_ = nullptr;
    std::optional<std::string> error_;
    std::size_t error_position_ = 0;  // bytes read when the fault was found
    std::optional<std::string> duplicate_;
    bool too_deep_ = false;
};

// Whether the byte at `offset` stands inside a string, for a `text` whose bytes before it are
// all valid JSON tokens.
bool inside_string(std::string_view text, std::size_t offset) {
    bool in_string = false;
    for (std::size_t i = 0; i < offset; ++i) {
        if (!in_string) {
            in_string = text[i] == '"';
        } else if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            in_string = false;
        }
    }
    return in_string;
}

// The fault at a NUL byte outside a string, with its line and column counted as the parser counts
// them (from 1, a line feed starting the next line).
failure nul_byte_at(std::string_view text, std::size_t offset) {
    const std::string_view before = text.substr(0, offset);
    const std::size_t last_line_feed = before.rfind('\n');
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t column = offset - (last_line_feed == std::string_view::npos ? 0 : last_line_feed + 1) + 1;
    return fail("parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
                ": a NUL byte is not JSON");
}

}  // namespace

void make_room(value& object, std::size_t more) {
    auto& members = object.get_ref<value::object_t&>();
    members.reserve(members.size() + more);
}

std::string to_compact(const value& v) { return v.dump(-1, ' ', false, k_replace); }

std::string to_ascii_compact(const value& v) { return v.dump(-1, ' ', true, k_replace); }

std::string to_pretty(const value& v) { return v.dump(2, ' ', false, k_replace); }

result<value> parse_strict(std::string_view text, std::size_t max_depth) {
    strict_builder builder(max_depth);
    value::sax_parse(text.data(), text.data() + text.size(), &builder);
    // The parser takes a NUL byte for the end of the text. Inside a string it refuses it as a
    // control character itself; anywhere else the NUL it reached is the fault.
    const std::size_t nul = text.find('\0');
    if (nul != std::string_view::npos && builder.read_up_to(nul) && !inside_string(text, nul))
        return nul_byte_at(text, nul);
    return std::move(builder).outcome();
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

