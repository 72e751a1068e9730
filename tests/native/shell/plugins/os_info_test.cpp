#include "shell/plugins/os_info.hpp"

#include <sys/utsname.h>

#include <gtest/gtest.h>

namespace velt::shell::plugins {
namespace {

TEST(OsInfo, FactsForThePage) {
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    json::value facts = os_facts();
    EXPECT_EQ(json::to_compact(facts),
              json::to_compact(json::value{{"platform", "linux"},
                                           {"version", names.release},
                                           {"arch", arch_name(names.machine)},
                                           {"family", "unix"},
                                           {"osType", "linux"},
                                           {"exeExtension", ""},
                                           {"eol", "\n"}}));
#if defined(__x86_64__)
    EXPECT_EQ(facts["arch"], "x86_64");
#endif
}

TEST(OsInfo, MachineNamesAsThePageApiNamesThem) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"x86_64", "x86_64"}, {"i686", "x86"}, {"aarch64", "aarch64"}, {"armv7l", "arm"},
        {"riscv64", "riscv64"}, {"ppc64le", "powerpc64"}, {"s390x", "s390x"},
    };
    for (const auto& [machine, word] : rows) EXPECT_EQ(arch_name(machine), word) << machine;
}

}  // namespace
}  // namespace velt::shell::plugins
