// Time of the strict JSON parse (as the bridge runs it: depth bound 64) on messages of the bridge's
// largest size, beside the parse of one long string of the same size, which reads every byte once
// and builds a single value: the floor of any parse of that many bytes.
//
//   json_parse_bench [--mib N] [--rounds R]
//
// Each shape is N MiB (default 8) and parsed R times (default 5); the median is printed. Shapes:
// an array of one-key objects, an array of one-digit numbers, one object of distinct keys, the
// objects again with a duplicate key at the very end (refused), and one long string.
//
// Then the bridge itself: the one-key objects and the one-digit numbers, each as the "args" of a
// call of N MiB in all (at most the bridge's cap), go through `handle_bridge_message` on a headless
// application while another thread posts a job to the main queue every millisecond. Printed (the
// median of R rounds): the time until the call is answered ("Command no_such not found"), the
// longest the main thread went without running a queued job (how long the window is held), and
// the time the delivering call took to return. The last line reads
// `json parse <N>MiB: objects P1 ms, numbers P2 ms, string P3 ms`.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/context.hpp"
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

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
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
    return {median(times), what};
}

// One call through the bridge, in ms from the delivery.
struct bridge_times {
    double answered = 0;
    double held = 0;      // the longest stretch without a queued job run on the main thread
    double returned = 0;  // the delivering call
    std::string answer;
};

bridge_times through_bridge(velt::shell::application& app, const std::string& message) {
    using velt::shell::reply_outcome;
    std::vector<clock_type::time_point> ticks;  // main thread only
    std::optional<clock_type::time_point> answered;
    bridge_times out;
    // The previous round's call is freed by a task: not while this one is parsed.
    app.tasks().wait_idle(std::chrono::minutes(1));
    // Posts a job as soon as the one before it has run; each records when the main thread ran it,
    // so the gaps between them are the stretches the main thread was held.
    std::jthread ticker([&app, &ticks](std::stop_token stop) {
        while (!stop.stop_requested()) {
            auto ran = std::make_shared<std::promise<void>>();
            auto done = ran->get_future();
            app.main().post([&ticks, ran] {
                ticks.push_back(clock_type::now());
                ran->set_value();
            });
            while (!stop.stop_requested() && done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            }
        }
    });
    while (ticks.empty()) app.main().pump(std::chrono::milliseconds(50));
    std::string text = message;  // the shell hands the bridge a string of its own
    const auto start = clock_type::now();
    velt::shell::handle_bridge_message(app, std::move(text), true,
                                       velt::shell::reply_channel(app.main(), [&](reply_outcome o) {
                                           answered = clock_type::now();
                                           out.answer = o.ok ? "ok" : o.error;
                                       }));
    const auto returned = clock_type::now();
    while (!answered) app.main().pump(std::chrono::milliseconds(50));
    // The stretch that ends with the answer closes at the next job run.
    const std::size_t seen = ticks.size();
    while (ticks.size() == seen) app.main().pump(std::chrono::milliseconds(50));
    ticker.request_stop();
    ticker.join();
    app.main().drain();
    const auto ms = [](clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    for (std::size_t i = 1; i < ticks.size(); ++i) out.held = std::max(out.held, ms(ticks[i] - ticks[i - 1]));
    out.answered = ms(*answered - start);
    out.returned = ms(returned - start);
    return out;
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

    // Headless, as in the shell's tests: no window, the main queue pumped here.
    velt::shell::app_builder builder;
    auto context = velt::shell::build_context(velt::shell::assets::embedded());
    if (!context) {
        std::fprintf(stderr, "%s\n", context.message().c_str());
        return 1;
    }
    auto app = builder.build(std::move(*context), nullptr);
    if (!app) {
        std::fprintf(stderr, "%s\n", app.message().c_str());
        return 1;
    }
    const std::string head = R"({"cmd":"no_such","args":{"items":)";
    const std::string tail = "}}";
    const std::size_t args_size = std::min(size, velt::shell::k_max_message_bytes) - head.size() - tail.size();
    const std::string calls[] = {
        head + filled(args_size, '[', ']', [](std::size_t) { return std::string("{\"k\":0}"); }) + tail,
        head + filled(args_size, '[', ']', [](std::size_t i) { return std::to_string(i % 10); }) + tail};
    const char* call_names[] = {"bridge, one-key objects", "bridge, one-digit numbers"};
    for (std::size_t c = 0; c < 2; ++c) {
        std::vector<double> answered, held, returned;
        std::string answer;
        for (int r = 0; r < rounds; ++r) {
            const bridge_times t = through_bridge(**app, calls[c]);
            answered.push_back(t.answered);
            held.push_back(t.held);
            returned.push_back(t.returned);
            answer = t.answer;
        }
        std::printf("%-40s %9zu bytes %9.1f ms to the answer, main thread held at most %.1f ms, call returned in "
                    "%.1f ms  (%s)\n",
                    call_names[c], calls[c].size(), median(answered), median(held), median(returned), answer.c_str());
        std::fflush(stdout);
    }
    std::printf("json parse %zuMiB: objects %.0f ms, numbers %.0f ms, string %.0f ms\n", mib, ms[0], ms[1], ms[4]);
    return 0;
}
