#pragma once
// Operating-system facts that the shell injects into the page (read synchronously there):
//   {platform:"linux", version:<uname release>, arch, family:"unix", osType:"linux",
//    exeExtension:"", eol:"\n"}
// `arch` uses the page API's words: "x86_64", "x86", "aarch64", "arm", "riscv64", ...; an unknown
// machine name is passed on as uname gives it.
//
// Thread-safety: any thread.

#include <string>
#include <string_view>

#include "support/json.hpp"

namespace velt::shell::plugins {

std::string arch_name(std::string_view machine);

json::value os_facts();

}  // namespace velt::shell::plugins
