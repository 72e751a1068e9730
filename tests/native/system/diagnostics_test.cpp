/*
 * Feeds saved meminfo and cpuinfo texts to the parser and checks memory totals in bytes, the first
 * processor's model and the processor count, including saturation at the 64-bit maximum. It also
 * checks that the JSON reply writes an absent model as null and that reading the running machine
 * gives plausible values.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "system/diagnostics.hpp"

namespace velt::system_diagnostics {
namespace {

// A missing file records a failure but still yields an empty string, so the case runs on and fails
// on its values.
std::string fixture(const char* name) {
    std::ifstream in(std::string(VELT_SOURCE_DIR) + "/tests/native/system/fixtures/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

constexpr std::uint64_t k_max = std::numeric_limits<std::uint64_t>::max();

struct row {
    const char* meminfo;
    const char* cpuinfo;
    std::uint64_t total;
    std::uint64_t available;
    const char* model;  // nullptr: null
    std::uint64_t count;
};

TEST(SystemDiagnostics, ParsesFixtureReadings) {
    const row cases[] = {
        // free + active + inactive = 1048576 + 5000000 + 3000000 kB; MemAvailable is not used.
        {"meminfo-typical.txt", "cpuinfo-two.txt", 16318480ull * 1024, 9048576ull * 1024,
         "Intel(R) Xeon(R) Processor @ 2.00GHz", 2},
        // Only Unicode white space (U+00A0, U+2003, tab) in the first brand: null, even though the
        // second processor names one.
        {"meminfo-typical.txt", "cpuinfo-blank-brand.txt", 16318480ull * 1024, 9048576ull * 1024, nullptr, 3},
        {"meminfo-typical.txt", "cpuinfo-no-brand.txt", 16318480ull * 1024, 9048576ull * 1024, nullptr, 2},
        {"empty.txt", "empty.txt", 0, 0, nullptr, 0},
        // kB values whose byte count does not fit 64 bits saturate.
        {"meminfo-overflow.txt", "empty.txt", k_max, k_max, nullptr, 0},
        {"meminfo-sum-overflow.txt", "empty.txt", 1024ull * 1024, k_max, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.meminfo) + " " + c.cpuinfo);
        auto d = parse(fixture(c.meminfo), fixture(c.cpuinfo));
        EXPECT_EQ(d.total_memory, c.total);
        EXPECT_EQ(d.available_memory, c.available);
        // The streamed model is built only when the check fails, that is when a model exists to
        // show.
        if (c.model == nullptr)
            EXPECT_FALSE(d.cpu_model.has_value()) << *d.cpu_model;
        else
            EXPECT_EQ(d.cpu_model.value_or("<null>"), c.model);
        EXPECT_EQ(d.cpu_count, c.count);
    }
}

// Aggregate order is total, available, model, count, and the reply keeps that member order.
TEST(SystemDiagnostics, ReplyIsCompactJsonWithNullsWritten) {
    diagnostics d{1, 2, std::nullopt, 0};
    EXPECT_EQ(json::to_compact(to_json(d)), R"({"totalMemory":1,"availableMemory":2,"cpuModel":null,"cpuCount":0})");
    d.cpu_model = "CPU";
    d.total_memory = k_max;
    EXPECT_EQ(json::to_compact(to_json(d)),
              R"({"totalMemory":18446744073709551615,"availableMemory":2,"cpuModel":"CPU","cpuCount":0})");
}

// Values depend on the host, so only a nonzero reading and a count of at most 4096 are checked.
TEST(SystemDiagnostics, ReadsThisMachine) {
    auto d = read();
    EXPECT_GT(d.total_memory, 0u);
    EXPECT_GT(d.cpu_count, 0u);
    EXPECT_LE(d.cpu_count, 4096u);
}

}  // namespace
}  // namespace velt::system_diagnostics
