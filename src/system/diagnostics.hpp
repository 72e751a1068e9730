#pragma once
// System diagnostics for `get_system_diagnostics` (Linux): a fresh reading of /proc/meminfo and
// /proc/cpuinfo on every call, nothing kept between calls.
//
//   totalMemory      MemTotal, in bytes
//   availableMemory  MemFree + Active + Inactive (the free, active and inactive pages), in bytes;
//                    a value that does not fit 64 bits is 18446744073709551615
//   cpuModel         "model name" of the first processor, trimmed of Unicode white space; null when
//                    no processor is listed or the trimmed text is empty
//   cpuCount         the number of "processor" entries (0 when none)
//
// `parse` is pure so fixture texts can test it; a missing field counts as 0.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace velt::system_diagnostics {

struct diagnostics {
    std::uint64_t total_memory = 0;
    std::uint64_t available_memory = 0;
    std::optional<std::string> cpu_model;
    std::uint64_t cpu_count = 0;
};

diagnostics parse(std::string_view meminfo, std::string_view cpuinfo);

// Reads /proc afresh (an unreadable file reads as empty).
diagnostics read();

// {"totalMemory":…,"availableMemory":…,"cpuModel":…|null,"cpuCount":…}
json::value to_json(const diagnostics& d);

}  // namespace velt::system_diagnostics
