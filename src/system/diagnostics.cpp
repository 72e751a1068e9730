/*
 * Builds memory and processor figures from the texts of /proc/meminfo and /proc/cpuinfo.
 * for_each_field splits either text into lines and calls back with the key, the raw value and
 * whether a colon was present. kilobytes turns a meminfo value into bytes, and saturating
 * arithmetic caps sums at the largest 64-bit value. parse takes the texts, read supplies them from
 * the files, and to_json shapes the result.
 */
#include "system/diagnostics.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>

#include "support/text.hpp"

namespace velt::system_diagnostics {

namespace {

constexpr std::uint64_t k_saturated = std::numeric_limits<std::uint64_t>::max();

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Calls `fn(key, value)` for each "key: value" line (key and value trimmed of blanks and tabs).
template <class F>
void for_each_field(std::string_view text, F&& fn) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline is still handled; text becomes empty after it and the loop
        // stops.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            // A line without a colon is still reported, with an empty value, so cpuinfo's blank
            // separator lines reach the callback with an empty key.
            fn(trim_ascii(line), std::string_view{}, false);
            continue;
        }
        fn(trim_ascii(line.substr(0, colon)), line.substr(colon + 1), true);
    }
}

// "  16318480 kB" -> bytes, saturating.
std::uint64_t kilobytes(std::string_view value) {
    value = trim_ascii(value);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // A count too large for 64 bits saturates, while text with no leading digits reads as 0.
    if (ec == std::errc::result_out_of_range) return k_saturated;
    if (ec != std::errc{} || end == value.data()) return 0;
    std::string_view unit = trim_ascii(value.substr(static_cast<std::size_t>(end - value.data())));
    if (unit.empty()) return n;  // a bare count of bytes
    // Example: "  16318480 kB" reads 16318480 and gives 16710123520 bytes. A count above the
    // largest value divided by 1024 saturates instead of wrapping.
    return n > k_saturated / 1024 ? k_saturated : n * 1024;
}

// Comparing a with the room left above b avoids the wrap that a + b could cause.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > k_saturated - b ? k_saturated : a + b; }

std::string slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

diagnostics parse(std::string_view meminfo, std::string_view cpuinfo) {
    diagnostics d;
    std::uint64_t free = 0, active = 0, inactive = 0;
    for_each_field(meminfo, [&](std::string_view key, std::string_view value, bool) {
        if (key == "MemTotal") d.total_memory = kilobytes(value);
        else if (key == "MemFree") free = kilobytes(value);
        else if (key == "Active") active = kilobytes(value);
        else if (key == "Inactive") inactive = kilobytes(value);
    });
    d.available_memory = saturating_add(saturating_add(free, active), inactive);

    bool first_block_done = false;
    bool have_model = false;
    std::string model;
    for_each_field(cpuinfo, [&](std::string_view key, std::string_view value, bool has_colon) {
        if (!has_colon && key.empty()) {  // a blank line ends a processor's block
            if (d.cpu_count > 0) first_block_done = true;
            return;
        }
        if (key == "processor") {
            if (d.cpu_count > 0) first_block_done = true;
            ++d.cpu_count;
            return;
        }
        // Only the first processor's block is used: a blank line or a second "processor" line
        // closes it. Lines before any "processor" are skipped because cpu_count is still 0.
        if (key == "model name" && d.cpu_count > 0 && !first_block_done && !have_model) {
            have_model = true;
            model = text::lossy_utf8(value);
        }
    });
    if (have_model) {
        std::string_view trimmed = text::trim_white_space(model);
        // A model that trims to nothing leaves cpu_model unset, so to_json writes null.
        if (!trimmed.empty()) d.cpu_model = std::string(trimmed);
    }
    return d;
}

diagnostics read() { return parse(slurp("/proc/meminfo"), slurp("/proc/cpuinfo")); }

json::value to_json(const diagnostics& d) {
    json::value out = json::value::object();
    out["totalMemory"] = d.total_memory;
    out["availableMemory"] = d.available_memory;
    out["cpuModel"] = d.cpu_model ? json::value(*d.cpu_model) : json::value(nullptr);
    out["cpuCount"] = d.cpu_count;
    return out;
}

}  // namespace velt::system_diagnostics
