/*
 * Ends the process from the shell. `stop_process` writes its line with a newline to standard error
 * and then exits with status 101 through `end_process`.
 */
#include "shell/fatal.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace velt::shell {

void stop_process(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    end_process(101);
}

// _exit skips atexit handlers and static destructors and does not flush stdio buffers, hence the
// explicit flushes first.
void end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

}  // namespace velt::shell
