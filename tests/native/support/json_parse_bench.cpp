// Time of the strict JSON parse (as the bridge runs it: depth bound 64) on messages of the bridge's
// largest size, beside the parse of one long string of the same size, which reads every byte once
// and builds a single value: the floor of any parse of that many bytes.
//
//   json_parse_bench [--mib N] [--rounds R]
//
// Each shape is N MiB (default 8) and parsed R times (default 5); the median is printed. Shapes:
// an array of one-key objects, an array of one-digit numbers, one object of distinct keys, the
// objects again with a duplicate key at the very end (refused), and one long string. The last line
// reads `json parse <N>MiB: objects P1 ms, numbers P2 ms, string P3 ms`.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// Fills `[` `element(i)` `,` ... `]` up to `size` bytes, leaving room for `tail` and the closing bracket.
template <class Element>
std::string filled(std::size_t size, char open, char close, Element element, std::string_view tail = "") {
    std::string out(1, open);
    out.reserve(size);
    for (std::size_t i = 0;; ++i) {
        std::string next = (i ? "," : "") + element(i);
        if (out.size() + next.size() + tail.size() + 1 > size) break;
        out += next;
    }
    out += tail;
    out += close;
    return out;
}

struct outcome {
    double ms;
    std::string what;
};

outcome median_parse(const std::string& text, int rounds) {
    std::vector<double> times;
    std::string what;
    for (int r = 0; r < rounds; ++r) {
        const auto start = clock_type::now();
        auto parsed = velt::json::parse_strict(text, 64);
        times.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
        what = parsed ? "parsed, " + std::to_string(parsed->size()) + " elements" : "refused: " + parsed.message();
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], what};
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mib = 8;
    int rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--mib") mib = std::strtoul(argv[i + 1], nullptr, 10);
        else if (option == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        else {
            std::fprintf(stderr, "usage: json_parse_bench [--mib N] [--rounds R]\n");
            return 2;
        }
    }
    const std::size_t size = mib * 1024 * 1024;

    const std::string objects = filled(size, '[', ']', [](std::size_t) { return std::string("{\"k\":0}"); });
    const std::string numbers = filled(size, '[', ']', [](std::size_t i) { return std::to_string(i % 10); });
    const std::string keys =
        filled(size, '{', '}', [](std::size_t i) { return "\"k" + std::to_string(i) + "\":0"; });
    const std::string duplicate =
        filled(size, '[', ']', [](std::size_t) { return std::string("{\"k\":0}"); }, ",{\"k\":0,\"k\":1}");
    const std::string string = "\"" + std::string(size - 2, 'x') + "\"";

    struct shape {
        const char* name;
        const std::string& text;
    };
    const shape shapes[] = {{"one-key objects", objects},
                            {"one-digit numbers", numbers},
                            {"one object of distinct keys", keys},
                            {"one-key objects, duplicate at the end", duplicate},
                            {"one long string (floor)", string}};
    std::vector<double> ms;
    for (const shape& s : shapes) {
        const outcome o = median_parse(s.text, rounds);
        std::printf("%-40s %9zu bytes %9.1f ms  (%s)\n", s.name, s.text.size(), o.ms, o.what.c_str());
        std::fflush(stdout);
        ms.push_back(o.ms);
    }
    std::printf("json parse %zuMiB: objects %.0f ms, numbers %.0f ms, string %.0f ms\n", mib, ms[0], ms[1], ms[4]);
    return 0;
}
