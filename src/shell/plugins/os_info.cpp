/*
 * Reports operating-system facts as a JSON object, taking the kernel release and machine name from
 * uname and mapping the machine name onto the page API's architecture words.
 */
#include "shell/plugins/os_info.hpp"

#include <sys/utsname.h>

namespace velt::shell::plugins {

std::string arch_name(std::string_view machine) {
    if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "x86";
    if (machine == "amd64") return "x86_64";
    if (machine == "arm64") return "aarch64";
    // Every "armv" machine collapses to one word, e.g. "armv7l" gives "arm".
    if (machine.starts_with("armv")) return "arm";
    if (machine == "ppc64le") return "powerpc64";
    return std::string(machine);
}

json::value os_facts() {
    struct utsname names {};
    // When uname fails, version and arch become empty strings while the fixed fields stay.
    bool known = ::uname(&names) == 0;
    return json::value{
        {"platform", "linux"},
        {"version", known ? std::string(names.release) : std::string()},
        {"arch", known ? arch_name(names.machine) : std::string()},
        {"family", "unix"},
        {"osType", "linux"},
        {"exeExtension", ""},
        {"eol", "\n"},
    };
}

}  // namespace velt::shell::plugins
