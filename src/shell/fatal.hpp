#pragma once
// Stopping the process from the shell: one line on standard error, then exit status 101.

#include <string_view>

namespace velt::shell {

[[noreturn]] void stop_process(std::string_view line);

// Flushes standard output and error and ends the process with `code` at once: no static
// destructors run under the task threads that may still be working.
[[noreturn]] void end_process(int code);

}  // namespace velt::shell
