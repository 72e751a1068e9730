// The runtime's pure parts (output tail, texts, JSON forms) and the output monitor over real
// processes of the stand-in server; nothing here listens on a port.

#include <csignal>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "model/runtime.hpp"
#include "model/runtime_process.hpp"
#include "runtime_fixture.hpp"
#include "support/files.hpp"

namespace rt = velt::model_runtime;
namespace process = velt::model_runtime::process;
using velt::json::to_compact;

namespace {

// Returns the piece joined times times over. Zero or a negative count gives an empty string.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// The bytes that invalid or cut input is expected to turn into, one per bad byte, as the cases
// below show.
const std::string k_replacement = "\xEF\xBF\xBD";

// One parameterized case. The name becomes the test's suffix, each entry of outputs goes to its
// own add_output call in order, and expected lists the entries that must remain.
struct tail_case {
    const char* name;
    std::vector<std::string> outputs;
    std::vector<std::string> expected;
};

class OutputTailCases : public testing::TestWithParam<tail_case> {};

// The entries are copied into a vector so that they can be compared with the expected list, oldest
// first.
TEST_P(OutputTailCases, KeepsTheLastFourTrimmedLines) {
    rt::output_tail tail;
    for (const auto& o : GetParam().outputs) tail.add_output(o);
    EXPECT_EQ(std::vector<std::string>(tail.entries().begin(), tail.entries().end()), GetParam().expected);
}

// The cases show the rules of add_output. Lines empty or made only of white space, including
// Unicode spaces, are dropped. A cut counts characters, not bytes: 250 "è" (500 bytes) keep 200
// (400 bytes). A bad byte becomes one replacement each, and a truncated sequence becomes one
// replacement. A carriage return inside a line stays. Pieces of separate calls are never joined,
// so "ab" then "c\n" give two entries.
INSTANTIATE_TEST_SUITE_P(
    Monitor, OutputTailCases,
    testing::Values(
        tail_case{"crlf", {"uno\r\ndue\r\n"}, {"uno", "due"}},
        tail_case{"blank_and_white_space_lines", {"\n   \n\t\r\n\xC2\xA0\xE3\x80\x80\n"}, {}},
        tail_case{"unicode_white_space_trimmed", {"\xC2\xA0 riga \xE3\x80\x80\n"}, {"riga"}},
        tail_case{"last_piece_without_line_feed", {"a\nb"}, {"a", "b"}},
        tail_case{"carriage_return_inside_kept", {"a\rb\n"}, {"a\rb"}},
        tail_case{"only_last_four", {"1\n2\n3\n", "4\n5\n"}, {"2", "3", "4", "5"}},
        tail_case{"cut_at_200_characters_not_bytes", {repeat("è", 250) + "\n"}, {repeat("è", 200)}},
        tail_case{"exactly_200_kept_whole", {repeat("x", 200)}, {repeat("x", 200)}},
        tail_case{"invalid_byte", {"a\xFF" "b\n"}, {"a" + k_replacement + "b"}},
        tail_case{"truncated_sequence", {"x\xE2\x82\n"}, {"x" + k_replacement}},
        tail_case{"surrogate_bytes", {"\xED\xA0\x80\n"}, {k_replacement + k_replacement + k_replacement}},
        tail_case{"each_chunk_its_own_lines", {"ab", "c\n"}, {"ab", "c"}}),
    [](const testing::TestParamInfo<tail_case>& info) { return std::string(info.param.name); });

// add_error keeps its text untrimmed and unsplit, including an empty text and inner line feeds,
// and only cuts it to 200 characters: 201 "é" keep 200. It shares the four slots with output
// lines, so the fifth entry pushes out "riga" and the empty text becomes the oldest.
TEST(Monitor, ErrorTextsAreKeptAsTheyAreAndCut) {
    rt::output_tail tail;
    tail.add_output("riga\n");
    tail.add_error("");
    tail.add_error("  con spazi \n e a capo ");
    tail.add_error(repeat("é", 201));
    EXPECT_EQ(std::vector<std::string>(tail.entries().begin(), tail.entries().end()),
              (std::vector<std::string>{"riga", "", "  con spazi \n e a capo ", repeat("é", 200)}));
    tail.add_error("quinta");
    EXPECT_EQ(tail.entries().front(), "");
    EXPECT_EQ(tail.entries().size(), 4u);
}

// Both parts are always written, and an absent value shows as None.
TEST(Monitor, TerminationTexts) {
    EXPECT_EQ(rt::termination_text(0, std::nullopt), "code=Some(0), signal=None");
    EXPECT_EQ(rt::termination_text(1, std::nullopt), "code=Some(1), signal=None");
    EXPECT_EQ(rt::termination_text(std::nullopt, 9), "code=None, signal=Some(9)");
    EXPECT_EQ(rt::termination_text(std::nullopt, std::nullopt), "code=None, signal=None");
}

// A fresh runtime reports "stopped" with a null pid. Setting start_in_progress makes it
// "starting". The endpoint is the same in every form, and the readiness form carries modelId in
// place of pid.
TEST(Status, SnapshotJsonForms) {
    rt::managed_runtime runtime;
    EXPECT_EQ(to_compact(rt::to_json(rt::snapshot(runtime))),
              R"({"status":"stopped","endpoint":"http://127.0.0.1:18080","pid":null})");
    runtime.lock()->start_in_progress = true;
    EXPECT_EQ(to_compact(*rt::get_managed_runtime_status(runtime)),
              R"({"status":"starting","endpoint":"http://127.0.0.1:18080","pid":null})");
    EXPECT_EQ(to_compact(rt::to_json(rt::runtime_snapshot{rt::managed_runtime_status::process_started, 4242})),
              R"({"status":"process_started","endpoint":"http://127.0.0.1:18080","pid":4242})");
    EXPECT_EQ(to_compact(rt::to_json(rt::runtime_readiness{"velt-knowledge-x"})),
              R"({"status":"ready","endpoint":"http://127.0.0.1:18080","modelId":"velt-knowledge-x"})");
}

// Known codes get their standard phrase. An unknown code such as 599 gets "<unknown status code>".
TEST(Status, StatusCodesWithTheirStandardPhrases) {
    EXPECT_EQ(rt::http_status_text(503), "503 Service Unavailable");
    EXPECT_EQ(rt::http_status_text(404), "404 Not Found");
    EXPECT_EQ(rt::http_status_text(200), "200 OK");
    EXPECT_EQ(rt::http_status_text(500), "500 Internal Server Error");
    EXPECT_EQ(rt::http_status_text(599), "599 <unknown status code>");
}

// ---- the owned server's key ----

TEST(ServerKey, EachKeyIsFreshRandomHex) {
    // Eight keys, each 64 lowercase hex digits. Since the set ends up with 8 members, no key
    // repeats among them.
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        auto key = rt::new_server_key();
        ASSERT_TRUE(key) << key.message();
        EXPECT_TRUE(std::regex_match(*key, std::regex("^[0-9a-f]{64}$"))) << *key;
        seen.insert(*key);
    }
    EXPECT_EQ(seen.size(), 8u);
}

// The expected lists show the rule. Entries named exactly LLAMA_API_KEY and entries whose name
// starts with LLAMA_ARG_ are dropped, even without a value or "=", and the rest keep their order.
// The given key is always appended last. Matching is case-sensitive and on the name only, so
// "V=LLAMA_ARG_PORT=1" and "LLAMA_API_KEYS" stay.
TEST(ServerKey, TheServerEnvironmentDropsTheServersOwnSettingsOnly) {
    struct env_case {
        const char* name;
        std::vector<std::string> inherited;
        std::vector<std::string> expected;
    };
    const std::vector<env_case> cases = {
        {"nothing to drop", {"HOME=/home/u", "PATH=/bin"}, {"HOME=/home/u", "PATH=/bin", "LLAMA_API_KEY=k"}},
        {"the user's key and settings",
         {"LLAMA_API_KEY=wrong", "A=1", "LLAMA_ARG_API_PREFIX=/x", "LLAMA_ARG_CTX_SIZE=8", "LLAMA_ARG_=", "B=2"},
         {"A=1", "B=2", "LLAMA_API_KEY=k"}},
        {"an empty key and an entry without a value", {"LLAMA_API_KEY=", "LLAMA_ARG_HOST"}, {"LLAMA_API_KEY=k"}},
        {"names that only look alike stay",
         {"LLAMA_CACHE=/c", "LLAMA_API_KEYS=x", "XLLAMA_ARG_PORT=1", "llama_arg_port=1", "LLAMA_ARGS=1",
          "V=LLAMA_ARG_PORT=1"},
         {"LLAMA_CACHE=/c", "LLAMA_API_KEYS=x", "XLLAMA_ARG_PORT=1", "llama_arg_port=1", "LLAMA_ARGS=1",
          "V=LLAMA_ARG_PORT=1", "LLAMA_API_KEY=k"}},
        {"empty", {}, {"LLAMA_API_KEY=k"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rt::server_environment(c.inherited, "k"), c.expected);
    }
}

TEST(Readiness, DefaultTimings) {
    const rt::readiness_timing t;
    EXPECT_EQ(t.connect_timeout, std::chrono::seconds(2));
    EXPECT_EQ(t.request_timeout, std::chrono::seconds(5));
    EXPECT_EQ(t.bound, std::chrono::seconds(180));
    EXPECT_EQ(t.pause, std::chrono::milliseconds(800));
}

// With no child and no last_error, the wait fails at once with the not-running text. Once
// last_error is set, that text becomes the failure, so the reason for the last exit reaches the
// caller.
TEST(Readiness, NoServerFailsAtOnce) {
    rt::managed_runtime runtime;
    auto r = rt::wait_managed_runtime_ready(runtime);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.message(), "Il processo llama-server non è in esecuzione");
    runtime.lock()->last_error = "llama-server terminato: code=Some(1), signal=None";
    r = rt::wait_managed_runtime_ready(runtime);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.message(), "llama-server terminato: code=Some(1), signal=None");
}

// ---- the monitor and the stand-in's own checks, over real processes ----

class StandIn : public velt::test::stand_in_test {
protected:
    std::vector<std::string> args(const std::string& model) const {
        return {"-m", model, "-c", "4096", "--host", "127.0.0.1", "--port", "18080", "--alias", "velt-knowledge-t"};
    }

    process::spawned spawn(const std::vector<std::string>& a,
                           const std::vector<std::string>& environment = process::current_environment()) {
        auto s = process::spawn(VELT_STAND_IN, a, environment);
        if (!s) throw std::runtime_error(s.message());
        return std::move(*s);
    }

    // Spawns the stand-in as the owned child and runs the monitor to its end on this thread.
    void own_and_monitor(rt::managed_runtime& runtime, process::spawned s,
                         const std::function<void(std::uint32_t)>& meanwhile = {}) {
        // The pid is read before the handle is moved into the state.
        const std::uint32_t pid = s.handle.pid();
        {
            // The guard lives only in this block, so the lock is released before meanwhile and the
            // monitor read the state.
            auto state = runtime.lock();
            state->child.emplace(std::move(s.handle));
            state->alias = "velt-knowledge-t";
            state->api_key = "chiave";
        }
        // Runs while the child is owned and before monitoring starts, for example to check the key
        // or to kill the child from outside.
        if (meanwhile) meanwhile(pid);
        // The monitor returns only once the channel has ended and the state has been updated, so
        // tests can check the state right after.
        rt::monitor_runtime_process(runtime, std::move(s.events), pid);
    }

};

// Joins stdout and stderr text in arrival order and records the exit code. The code stays empty
// when the process ended by a signal.
std::pair<std::string, std::optional<int>> output_and_code(process::event_channel& events) {
    std::string text;
    std::optional<int> code;
    while (auto e = events.next()) {
        if (e->type == process::event::kind::terminated) code = e->code;
        else text += e->data;
    }
    return {text, code};
}

// The wrong lines are: none at all, only the model, another context size, another host, a port
// that is not a number, an extra flag, and the right flags in another order.
TEST_F(StandIn, RefusesAnyOtherCommandLine) {
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {"-m", m_model.string()},
        {"-m", m_model.string(), "-c", "2048", "--host", "127.0.0.1", "--port", "18080", "--alias", "a"},
        {"-m", m_model.string(), "-c", "4096", "--host", "0.0.0.0", "--port", "18080", "--alias", "a"},
        {"-m", m_model.string(), "-c", "4096", "--host", "127.0.0.1", "--port", "x", "--alias", "a"},
        {"-m", m_model.string(), "-c", "4096", "--host", "127.0.0.1", "--port", "18080", "--alias", "a", "-v"},
        {"-c", "4096", "-m", m_model.string(), "--host", "127.0.0.1", "--port", "18080", "--alias", "a"},
    };
    for (const auto& a : wrong) {
        auto s = spawn(a);
        auto [text, code] = output_and_code(s.events);
        EXPECT_EQ(code, 2) << testing::PrintToString(a);
        // rfind at position 0 acts as a starts-with test. Together with the single line feed, this
        // means exactly one "error: " line.
        EXPECT_EQ(text.rfind("error: ", 0), 0u) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
}

TEST_F(StandIn, MissingModelFileExitsWithOne) {
    // The file is named in the fixture's directory but never created.
    const std::string missing = (s_dir->path() / "absent.gguf").string();
    auto s = spawn(args(missing));
    auto [text, code] = output_and_code(s.events);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(text, "error: failed to load model '" + missing + "'\n");
}

TEST_F(StandIn, ServerThatExitsAtOnceLeavesItsLastFourLines) {
    using velt::json::value;
    value output = value::array();
    auto line = [&](const char* stream, const std::string& text) {
        output.push_back(value{{"stream", stream}, {"text", text}});
    };
    line("stderr", "prima riga persa\n");
    line("stderr", "load_model: loading\r\n");
    line("stdout", "\n   \n");
    line("stderr", repeat("ü", 230) + "\n");
    output.push_back(value{{"stream", "stderr"}, {"hex", "6361747469766f20ff0a"}});  // "cattivo \xff\n"
    line("stderr", "  exiting due to model loading error  ");
    velt::test::write_control(control_file(), value{{"mode", "exit"}, {"exitCode", 1}, {"output", output}});

    rt::managed_runtime runtime;
    own_and_monitor(runtime, spawn(args(m_model.string())));
    auto state = runtime.lock();
    EXPECT_EQ(state->last_error,
              "llama-server terminato: code=Some(1), signal=None. Log: load_model: loading | " +
                  repeat("ü", 200) + " | cattivo " + k_replacement + " | exiting due to model loading error");
    // After the owned server exits, the child, alias and key are all cleared.
    EXPECT_FALSE(state->child);
    EXPECT_FALSE(state->alias);
    EXPECT_FALSE(state->api_key) << "the key goes with the server";
}

TEST_F(StandIn, SilentExitHasNoLogPart) {
    // With no output written, last_error has no ". Log:" part.
    velt::test::write_control(control_file(), velt::json::value{{"mode", "exit"}, {"exitCode", 0}});
    rt::managed_runtime runtime;
    own_and_monitor(runtime, spawn(args(m_model.string())));
    EXPECT_EQ(runtime.lock()->last_error, "llama-server terminato: code=Some(0), signal=None");
}

TEST_F(StandIn, KilledFromOutside) {
    velt::test::write_control(control_file(), velt::json::value{{"mode", "idle"}});
    rt::managed_runtime runtime;
    own_and_monitor(runtime, spawn(args(m_model.string())), [&](std::uint32_t pid) {
        // While the server is owned, the key is given for its port. The kill then comes from
        // outside the runtime and shows up as signal 9.
        EXPECT_EQ(rt::owned_server_authorization(runtime, 18080), "Bearer chiave");
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    });
    EXPECT_EQ(runtime.lock()->last_error, "llama-server terminato: code=None, signal=Some(9)");
    EXPECT_FALSE(runtime.lock()->api_key);
    EXPECT_EQ(rt::owned_server_authorization(runtime, 18080), std::nullopt) << "no server is owned";
}

// The authorization is given only for port 18080, and only while a child is owned.
TEST_F(StandIn, TheKeyIsForTheOwnedPortWhileTheServerIsOwned) {
    velt::test::write_control(control_file(), velt::json::value{{"mode", "idle"}});
    rt::managed_runtime runtime;
    EXPECT_EQ(rt::owned_server_authorization(runtime, 18080), std::nullopt) << "nothing started";
    auto s = spawn(args(m_model.string()));
    {
        auto state = runtime.lock();
        state->child.emplace(std::move(s.handle));
        state->alias = "velt-knowledge-t";
        state->api_key = "chiave";
    }
    // Any other port, including ones near 18080, gets no key.
    for (std::uint16_t other : {8080, 80, 18081, 1}) EXPECT_EQ(rt::owned_server_authorization(runtime, other), std::nullopt) << other;
    EXPECT_EQ(rt::owned_server_authorization(runtime, 18080), "Bearer chiave");
    ASSERT_TRUE(rt::stop_owned_runtime(runtime));
    EXPECT_FALSE(runtime.lock()->api_key) << "a stop clears the key";
    EXPECT_EQ(rt::owned_server_authorization(runtime, 18080), std::nullopt);
    while (s.events.next()) {
    }
}

// A monitor changes the state only for the process it is watching when that process is the owned
// one.
TEST_F(StandIn, MonitorOfAProcessNoLongerOwnedLeavesTheStateAlone) {
    velt::test::write_control(control_file(), velt::json::value{{"mode", "idle"}});
    rt::managed_runtime runtime;
    auto first = spawn(args(m_model.string()));
    auto second = spawn(args(m_model.string()));
    const std::uint32_t first_pid = first.handle.pid();
    const std::uint32_t second_pid = second.handle.pid();
    {
        auto state = runtime.lock();
        state->child.emplace(std::move(second.handle));
        state->alias = "velt-knowledge-second";
    }
    // The first process is killed, so its channel ends and the monitor below returns.
    ASSERT_TRUE(first.handle.kill());
    rt::monitor_runtime_process(runtime, std::move(first.events), first_pid);
    {
        auto state = runtime.lock();
        EXPECT_FALSE(state->last_error);
        ASSERT_TRUE(state->child);
        EXPECT_EQ(state->child->pid(), second_pid);
        EXPECT_EQ(state->alias, "velt-knowledge-second");
    }
    // The same process id with another spawn's channel is not the owned process either.
    ASSERT_TRUE(rt::stop_owned_runtime(runtime));
    auto third = spawn(args(m_model.string()));
    const std::uint32_t third_pid = third.handle.pid();
    runtime.lock()->child.emplace(std::move(third.handle));
    runtime.lock()->alias = "velt-knowledge-third";
    // The pid matches the owned child, but the channel belongs to another spawn. The owned child
    // stays, so ownership is not judged by pid alone.
    rt::monitor_runtime_process(runtime, std::move(second.events), third_pid);
    EXPECT_TRUE(runtime.lock()->child);
    ASSERT_TRUE(rt::stop_owned_runtime(runtime));
    // The third process was stopped, so its end leaves no error behind.
    rt::monitor_runtime_process(runtime, std::move(third.events), third_pid);
    EXPECT_FALSE(runtime.lock()->last_error) << "a stopped server leaves no last_error";
}

}  // namespace

// ---- the stand-in's HTTP side, on a free port of its own ----

namespace {

int free_port() {
    velt::files::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The JSON payloads of an event stream ("[DONE]" kept as a string).
std::vector<velt::json::value> payloads(const std::string& stream) {
    // Events are separated by a blank line. Only events that start with "data: " are kept, with
    // the prefix stripped.
    std::vector<velt::json::value> out;
    std::size_t at = 0;
    while (at < stream.size()) {
        std::size_t end = stream.find("\n\n", at);
        // A last event with no blank line after it runs to the end of the text.
        if (end == std::string::npos) end = stream.size();
        std::string event = stream.substr(at, end - at);
        if (event.rfind("data: ", 0) == 0) {
            const std::string data = event.substr(6);
            // "[DONE]" is not JSON, so it is kept as a string value, and every other payload is
            // parsed.
            out.push_back(data == "[DONE]" ? velt::json::value(data) : velt::json::value::parse(data));
        }
        // Skips the two line feeds. At the end of the text this moves past its size, which ends
        // the loop.
        at = end + 2;
    }
    return out;
}

}  // namespace

class StandInHttp : public StandIn {
protected:
    // Writes the control file, picks a fresh port and puts it in element 7, and appends extra_env
    // after the inherited entries. It then waits until the health path answers at all.
    httplib::Client serve(const velt::json::value& control, const std::vector<std::string>& extra_env = {},
                          const std::string& health = "/health") {
        velt::test::write_control(control_file(), control);
        m_port = free_port();
        auto a = args(m_model.string());
        a[7] = std::to_string(m_port);
        auto environment = process::current_environment();
        environment.insert(environment.end(), extra_env.begin(), extra_env.end());
        m_server.emplace(spawn(a, environment));
        httplib::Client client("127.0.0.1", m_port);
        // Any response counts, even a 503 during loading, since the check is only that a result
        // arrived.
        EXPECT_TRUE(velt::test::eventually([&] { return static_cast<bool>(client.Get(health)); }));
        return client;
    }
    void TearDown() override {
        if (m_server) {
            (void)m_server->handle.kill();
            while (m_server->events.next()) {
            }
        }
    }
    int m_port = 0;
    std::optional<process::spawned> m_server;
};

TEST_F(StandInHttp, LoadsThenServesTheModelListAndAStreamedChat) {
    // Loading lasts long enough for the first answers to come while it goes on, even on a busy machine.
    auto client = serve({{"loadMs", 5000}});
    auto loading = client.Get("/v1/models", {{"Origin", "http://pagina.test"}});
    ASSERT_TRUE(loading);
    EXPECT_EQ(loading->status, 503);
    EXPECT_EQ(loading->body, R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})");
    // The wait is for a 200 from health, the sign that loading has finished.
    ASSERT_TRUE(velt::test::eventually([&] { auto r = client.Get("/health"); return r && r->status == 200; }));

    auto models = client.Get("/v1/models", {{"Origin", "http://pagina.test"}});
    ASSERT_TRUE(models);
    EXPECT_EQ(models->get_header_value("Access-Control-Allow-Origin"), "http://pagina.test");
    const auto first = velt::json::value::parse(models->body)["data"][0];
    EXPECT_EQ(first["id"], "velt-knowledge-t");
    EXPECT_EQ(first["owned_by"], "llamacpp");
    EXPECT_EQ(first["meta"], (velt::json::value{{"n_ctx_train", 262144}, {"n_params", 4022468096LL}, {"size", 2497280256LL}}));

    const std::string request =
        R"({"model":"velt-knowledge-t","messages":[{"role":"system","content":"Sei un assistente."},{"role":"user","content":"Ciao così"}],"stream":true,"stream_options":{"include_usage":true}})";
    auto chat = client.Post("/v1/chat/completions", {{"Accept", "text/event-stream"}}, request, "application/json");
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->status, 200);
    EXPECT_EQ(chat->get_header_value("Content-Type"), "text/event-stream");
    const auto events = payloads(chat->body);
    // The six payloads are: the role delta, two content pieces, the finish, a usage payload with
    // empty choices, and "[DONE]".
    ASSERT_EQ(events.size(), 6u) << chat->body;
    EXPECT_EQ(events[0]["choices"][0]["delta"], (velt::json::value{{"role", "assistant"}, {"content", nullptr}}));
    EXPECT_EQ(events[1]["choices"][0]["delta"]["content"], "Ciao");
    EXPECT_EQ(events[2]["choices"][0]["delta"]["content"], " così");
    EXPECT_EQ(events[3]["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(events[4]["choices"], velt::json::value::array());
    EXPECT_EQ(events[4]["usage"]["completion_tokens"], 3);
    EXPECT_EQ(events[4]["timings"]["predicted_n"], 3);
    EXPECT_EQ(events[4]["timings"]["predicted_per_second"], 42.5);
    EXPECT_EQ(events[5], "[DONE]");
}

TEST_F(StandInHttp, StreamErrorEndsWithoutDone) {
    // In stream_error mode the reply's first word is sent, then an error payload, with no
    // "[DONE]".
    auto client = serve({{"loadMs", 0}, {"chat", "stream_error"}, {"errorMessage", "guasto"}, {"reply", "uno due"}});
    auto chat = client.Post("/v1/chat/completions", R"({"messages":[]})", "application/json");
    ASSERT_TRUE(chat);
    const auto events = payloads(chat->body);
    ASSERT_EQ(events.size(), 3u) << chat->body;
    EXPECT_EQ(events[1]["choices"][0]["delta"]["content"], "uno");
    EXPECT_EQ(events[2]["error"]["message"], "guasto");
    // A body that is not valid JSON is answered with 500.
    auto bad = client.Post("/v1/chat/completions", "{", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 500);
}

TEST_F(StandInHttp, AKeyInItsEnvironmentGuardsEveryPathButThePublicOnes) {
    // As the real server reads its environment: the key, and a prefix that moves every path.
    auto client = serve({{"loadMs", 0}}, {"LLAMA_API_KEY=chiave", "LLAMA_ARG_API_PREFIX=/x"}, "/x/health");
    const std::string chat = R"({"messages":[{"role":"user","content":"ciao"}],"stream":true})";
    const std::string refused = R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})";
    struct request_case {
        const char* name;
        std::string method, path, authorization;
        int status;
        std::string body;  // exact, or empty when not checked
    };
    // Under the prefix, only health, the model list and an OPTIONS preflight need no key. Every
    // other path needs exactly "Bearer chiave", and an unknown path is refused rather than
    // reported missing. The unprefixed health path gives 404 even with the key.
    const std::vector<request_case> cases = {
        {"public health", "GET", "/x/health", "", 200, R"({"status":"ok"})"},
        {"public model list", "GET", "/x/v1/models", "", 200, ""},
        {"chat without the key", "POST", "/x/v1/chat/completions", "", 401, refused},
        {"chat with another key", "POST", "/x/v1/chat/completions", "Bearer sbagliata", 401, refused},
        {"chat with the key but no scheme", "POST", "/x/v1/chat/completions", "chiave", 401, refused},
        {"chat with the key", "POST", "/x/v1/chat/completions", "Bearer chiave", 200, ""},
        {"an unknown path without the key", "GET", "/x/props", "", 401, refused},
        {"the old path of the health", "GET", "/health", "Bearer chiave", 404, ""},
        {"a preflight", "OPTIONS", "/x/v1/chat/completions", "", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        httplib::Headers headers;
        if (!c.authorization.empty()) headers.emplace("Authorization", c.authorization);
        // Any method other than GET or POST is sent as OPTIONS.
        httplib::Result r = c.method == "GET"    ? client.Get(c.path, headers)
                            : c.method == "POST" ? client.Post(c.path, headers, chat, "application/json")
                                                 : client.Options(c.path, headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(r->body, c.body);
        }
    }
    // A chat with the right key streams to its end, marked by "[DONE]".
    auto answered = client.Post("/x/v1/chat/completions", {{"Authorization", "Bearer chiave"}}, chat, "application/json");
    ASSERT_TRUE(answered);
    EXPECT_EQ(payloads(answered->body).back(), "[DONE]");
}

TEST_F(StandInHttp, ASecondServerCannotShareThePort) {
    // The first server now holds m_port, so the second spawn on the same port must fail to bind.
    serve({{"loadMs", 0}});
    auto a = args(m_model.string());
    a[7] = std::to_string(m_port);
    auto second = spawn(a);
    auto [text, code] = output_and_code(second.events);
    // The bind failure exits with 1 and a single error line naming the host and port.
    EXPECT_EQ(code, 1);
    EXPECT_EQ(text, "error: couldn't bind HTTP server socket, hostname: 127.0.0.1, port: " + std::to_string(m_port) + "\n");
}
