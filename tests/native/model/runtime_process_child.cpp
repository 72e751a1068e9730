// A small program for the process-layer tests. Its first argument picks what it does:
//   lines    writes lines in pieces (a line and a UTF-8 character cut between writes, CRLF,
//            stderr, a last piece without a line feed) and exits with status 3
//   long     writes 35,000 "è" (70,000 bytes) without a line feed, exits 0
//   fds      writes its open descriptors, one per line, and exits 0
//   env NAME writes the value of NAME and the working directory, one per line, and exits 0
//   stdin    reads standard input to its end, writes "eof" and exits 0
//   sleep    waits for ever
//   signal N raises signal N

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

#include "support/open_descriptors.hpp"

namespace {

void put(int fd, const char* text) {
    ssize_t ignored = ::write(fd, text, std::strlen(text));
    (void)ignored;
}

void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "lines") {
        put(1, "first\nsecond\r\n");
        put(1, "par");
        pause_briefly();
        put(1, "tial\n\xC3");
        pause_briefly();
        put(1, "\xA8 fine\n");
        put(2, "err line\n");
        put(1, "tail");
        return 3;
    }
    if (mode == "long") {
        std::string text;
        for (int i = 0; i < 35000; ++i) text += "\xC3\xA8";
        // Odd-sized writes, so a read may end inside a character.
        for (std::size_t at = 0; at < text.size(); at += 4097) {
            ssize_t ignored = ::write(1, text.data() + at, std::min<std::size_t>(4097, text.size() - at));
            (void)ignored;
        }
        return 0;
    }
    if (mode == "fds") {
        auto fds = velt::test::open_descriptors();
        if (!fds) return 1;
        for (int fd : *fds) put(1, (std::to_string(fd) + "\n").c_str());
        return 0;
    }
    if (mode == "env" && argc > 2) {
        const char* value = std::getenv(argv[2]);
        put(1, (std::string(value ? value : "(unset)") + "\n").c_str());
        char cwd[4096];
        put(1, (std::string(getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n").c_str());
        return 0;
    }
    if (mode == "stdin") {
        char buffer[256];
        while (::read(0, buffer, sizeof buffer) > 0) {
        }
        put(1, "eof\n");
        return 0;
    }
    if (mode == "sleep") {
        for (;;) pause();
    }
    if (mode == "signal" && argc > 2) {
        std::raise(std::atoi(argv[2]));
        return 0;
    }
    return 64;
}
