// Start, stop and readiness wait of the owned server on 127.0.0.1:18080, with the stand-in
// `llama-server` as the sidecar. These tests hold the port18080 resource lock.

#include <csignal>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <httplib.h>

#include "model/runtime.hpp"
#include "native/shell/plugins/fetch_calls.hpp"
#include "runtime_fixture.hpp"
#include "support/files.hpp"

// POSIX environ is declared so that the test can rebuild the exact environment the child should
// receive.
extern char** environ;

namespace rt = velt::model_runtime;
using velt::json::to_compact;
using velt::json::value;
using namespace std::chrono_literals;

namespace {

// A wait that is expected to time out, once the stand-in answers (or is known never to).
const rt::readiness_timing k_quick{500ms, 1500ms, 1500ms, 50ms};
// A wait that is expected to succeed: a bound that only a hang reaches.
const rt::readiness_timing k_patient{500ms, 1500ms, 60s, 50ms};

std::string snapshot_json(rt::managed_runtime& runtime) { return to_compact(rt::to_json(rt::snapshot(runtime))); }

std::string process_started(std::uint32_t pid) {
    return R"({"status":"process_started","endpoint":"http://127.0.0.1:18080","pid":)" + std::to_string(pid) + "}";
}

const std::string k_stopped_json = R"({"status":"stopped","endpoint":"http://127.0.0.1:18080","pid":null})";

// What the exit handling writes to standard error.
std::string exit_output(rt::managed_runtime& runtime) {
    // stop_at_exit writes into this anonymous file instead of standard error, and the file is
    // rewound so its whole text can be read back.
    std::FILE* err = std::tmpfile();
    rt::stop_at_exit(runtime, err);
    std::rewind(err);
    std::string text;
    for (int c; (c = std::fgetc(err)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(err);
    return text;
}

// Signal 0 only checks whether the process exists. Only ESRCH counts as gone, so a refused check
// such as EPERM counts as still present.
bool process_gone(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// What a user may have in the environment: the server reads its settings from these as well as
// from its arguments. A key would make every chat fail with 401 behind a wait that reports ready;
// the prefix would move /health, so the wait would never succeed. Every test here runs with them.
const std::vector<std::pair<const char*, const char*>> k_user_settings = {
    {"LLAMA_API_KEY", "wrong"}, {"LLAMA_ARG_API_PREFIX", "/x"}, {"LLAMA_ARG_CTX_SIZE", "8"}};

class Runtime : public velt::test::stand_in_test {
protected:
    // These are set once for the suite, after the base has set the control path and before any
    // test thread starts.
    static void SetUpTestSuite() {
        stand_in_test::SetUpTestSuite();
        for (const auto& [name, value] : k_user_settings) ::setenv(name, value, 1);
    }

    void SetUp() override {
        stand_in_test::SetUp();
        m_record = s_dir->path() / "record.json";
        // Removing the old record makes record() wait for the file this test's child writes, not
        // one left by an earlier test.
        std::filesystem::remove(m_record);
        control(value::object());
    }

    void TearDown() override {
        m_gate.open();
        // A start held by the gate finishes on its own thread; wait for it, then stop the server.
        for (auto& t : m_starts) t.join();
        (void)rt::stop_owned_runtime(m_runtime);
        // The monitor threads are joined last: each one ends only when its child has ended, and
        // the stop above makes that happen.
        m_tasks.join();
    }

    void control(value c) {
        // The record path is added unless the test names its own, so the child always writes where
        // record() looks.
        if (!c.contains("record")) c["record"] = m_record.string();
        velt::test::write_control(control_file(), c);
    }

    rt::start_options options() {
        rt::start_options o;
        o.verify_model = [this]() -> velt::result<std::filesystem::path> { return m_model; };
        // The llama-server program is taken from this build-time directory rather than from next
        // to the test executable.
        o.sidecar_dir = std::filesystem::path(VELT_STAND_IN_DIR);
        // The runtime's monitor tasks run on threads that m_tasks owns and joins.
        o.spawn_task = m_tasks.spawner();
        return o;
    }

    // Options whose verification waits for the gate, holding the start in "starting".
    rt::start_options held_options() {
        auto o = options();
        o.verify_model = [this]() -> velt::result<std::filesystem::path> {
            m_gate.wait();
            return m_model;
        };
        return o;
    }

    std::uint32_t start() {
        auto r = rt::start_managed_runtime(m_runtime, options());
        // Tests that need a running server call this and fail loudly through the exception if the
        // start is refused.
        if (!r) throw std::runtime_error(r.message());
        return (*r)["pid"].get<std::uint32_t>();
    }

    // Blocks until 127.0.0.1:18080 accepts a connection, so a short wait sees the server's own
    // answers rather than a server still starting.
    static void wait_until_listening() {
        const bool listening = velt::test::eventually([] {
            // Each poll opens a fresh socket, which unique_fd closes when the attempt ends.
            velt::files::unique_fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(18080);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        }, 60s);
        if (!listening) throw std::runtime_error("the stand-in did not listen on 18080 within 60 s");
    }

    // The alias of the running child.
    std::string alias() { return m_runtime.lock()->alias.value_or(""); }

    value record() {
        if (!velt::test::eventually([&] { return std::filesystem::exists(m_record); }))
            throw std::runtime_error("the stand-in wrote no record");
        return value::parse(velt::test::read_whole(m_record));
    }

    std::filesystem::path m_record;
    // m_runtime is declared before m_tasks, so the task threads are joined in ~task_threads before
    // the runtime is destroyed.
    rt::managed_runtime m_runtime;
    velt::test::task_threads m_tasks;
    velt::test::gate m_gate;
    // Threads that run starts held at the gate. TearDown joins them after opening the gate.
    std::vector<std::thread> m_starts;
};


// ---- start ----

TEST_F(Runtime, StartPassesTheExactCommandLineEnvironmentAndOnlyThreeDescriptors) {
    // A descriptor of this process without close-on-exec must not reach the server.
    velt::files::unique_fd leaky(::open(m_model.c_str(), O_RDONLY));
    ASSERT_TRUE(leaky);
    auto reply = rt::start_managed_runtime(m_runtime, options());
    ASSERT_TRUE(reply) << reply.message();
    const std::uint32_t pid = (*reply)["pid"].get<std::uint32_t>();
    EXPECT_EQ(to_compact(*reply), process_started(pid));

    const std::string a = alias();
    // 51 is the 15-character "velt-knowledge-" prefix plus a 36-character UUID, and the pattern
    // requires version 4.
    EXPECT_EQ(a.size(), 51u);
    EXPECT_TRUE(std::regex_match(
        a, std::regex("^velt-knowledge-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
        << a;
    EXPECT_TRUE(rt::running_process_matches(m_runtime, pid, a));
    // The match needs both the exact alias and the exact pid: a trailing space or the next pid
    // fails.
    EXPECT_FALSE(rt::running_process_matches(m_runtime, pid, a + " "));
    EXPECT_FALSE(rt::running_process_matches(m_runtime, pid + 1, a));

    const value r = record();
    const std::string program = (std::filesystem::path(VELT_STAND_IN_DIR) / "llama-server").string();
    // The context size stays 4096 even though LLAMA_ARG_CTX_SIZE=8 is set in this process.
    EXPECT_EQ(r["argv"], (value{program, "-m", m_model.string(), "-c", "4096", "--host", "127.0.0.1", "--port",
                                "18080", "--alias", a}));
    EXPECT_EQ(r["pid"].get<std::uint32_t>(), pid);
    EXPECT_EQ(r["cwd"], std::filesystem::current_path().string());
    // The application's environment without the user's server settings, then the fresh key.
    const std::string key = m_runtime.lock()->api_key.value_or("");
    EXPECT_TRUE(std::regex_match(key, std::regex("^[0-9a-f]{64}$"))) << key;
    value env = value::array();
    // The expected environment is this process's entries in their order, minus the three user
    // settings, with the fresh key appended last.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry != "LLAMA_API_KEY=wrong" && entry != "LLAMA_ARG_API_PREFIX=/x" && entry != "LLAMA_ARG_CTX_SIZE=8")
            env.push_back(entry);
    }
    env.push_back("LLAMA_API_KEY=" + key);
    EXPECT_EQ(r["env"], env);
    // Only standard input, output and error are open in the child.
    EXPECT_EQ(r["fds"], (value{0, 1, 2}));
}

// The server's key as its record shows it.
std::string recorded_key(const value& record) {
    for (const auto& entry : record["env"]) {
        const std::string text = entry.get<std::string>();
        if (text.rfind("LLAMA_API_KEY=", 0) == 0) return text.substr(14);
    }
    return "<none>";
}

TEST_F(Runtime, OnlyTheShellsRequestsCarryTheFreshKeyAndNothingShowsIt) {
    control({{"loadMs", 300}, {"reply", "Ciao dal server"}});
    std::vector<std::string> shown;  // every reply and text the runtime gives out
    auto started = rt::start_managed_runtime(m_runtime, options());
    ASSERT_TRUE(started) << started.message();
    shown.push_back(to_compact(*started));
    const std::string key = recorded_key(record());
    // The key kept by the runtime is the one the child received.
    ASSERT_EQ(m_runtime.lock()->api_key, key);
    auto ready = rt::wait_managed_runtime_ready(m_runtime, {500ms, 1500ms, 20s, 50ms});
    ASSERT_TRUE(ready) << ready.message();
    shown.push_back(to_compact(*ready));
    shown.push_back(snapshot_json(m_runtime));

    // The page's streamed request through the shell's HTTP, wired as the application wires it.
    namespace calls = velt::test::fetch_calls;
    calls::fetch_manager http([this](std::uint16_t p) { return rt::owned_server_authorization(m_runtime, p); });
    const std::string chat = R"({"model":"m","messages":[{"role":"user","content":"ciao"}],"stream":true})";
    // The page's own "Bearer wrong" header goes out with both host spellings, yet the status is
    // 200, so the shell's key replaced it.
    for (const std::string base : {"http://127.0.0.1:18080", "http://localhost:18080"}) {
        SCOPED_TRACE(base);
        auto rid = calls::start(http, calls::config("POST", base + "/v1/chat/completions",
                                                    value::array({value::array({"Content-Type", "application/json"}),
                                                                  value::array({"Authorization", "Bearer wrong"})}),
                                                    chat));
        auto head = calls::send(http, rid);
        ASSERT_TRUE(head) << head.message();
        EXPECT_EQ((*head)["status"], 200);
        shown.push_back(to_compact(*head));
        const std::string body = calls::read_all(http, rid);
        // " dal" is one streamed piece of the configured reply "Ciao dal server", and the stream
        // must end with the [DONE] event.
        EXPECT_NE(body.find(R"("content":" dal")"), std::string::npos) << body;
        EXPECT_TRUE(body.ends_with("data: [DONE]\n\n")) << body;
    }

    // The same request from any other client on the loopback is refused.
    httplib::Client plain("127.0.0.1", 18080);
    const std::string refused = R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})";
    for (const httplib::Headers& headers : {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer wrong"}}}) {
        // A client that is not the shell gets the same 401 body whether it sends no key or a wrong
        // one.
        auto r = plain.Post("/v1/chat/completions", headers, chat, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401);
        EXPECT_EQ(r->body, refused);
    }

    auto stopped = rt::stop_managed_runtime(m_runtime);
    ASSERT_TRUE(stopped) << stopped.message();
    shown.push_back(to_compact(*stopped));
    // The stop clears the key, so no later request can carry it.
    EXPECT_FALSE(m_runtime.lock()->api_key);
    EXPECT_EQ(rt::owned_server_authorization(m_runtime, 18080), std::nullopt);

    // The next start has a key of its own.
    m_tasks.join();  // the old server has ended and let the port go
    // Removing the old record makes record() below read the new child's record.
    std::filesystem::remove(m_record);
    start();
    const std::string next = recorded_key(record());
    EXPECT_NE(next, key);
    EXPECT_EQ(m_runtime.lock()->api_key, next);
    // The exit handling stops the new server without writing anything and also clears its key.
    EXPECT_EQ(exit_output(m_runtime), "");
    EXPECT_FALSE(m_runtime.lock()->api_key);

    // No reply, snapshot or header shown above contains either key.
    for (const auto& text : shown) {
        EXPECT_EQ(text.find(key), std::string::npos) << text;
        EXPECT_EQ(text.find(next), std::string::npos) << text;
    }
}

TEST_F(Runtime, ReadyAfterLoadingThenStopAndStartAgainAtOnce) {
    control({{"loadMs", 700}});
    start();
    const std::string a = alias();
    auto ready = rt::wait_managed_runtime_ready(m_runtime, {500ms, 1500ms, 20s, 50ms});
    ASSERT_TRUE(ready) << ready.message();
    // On success, modelId is the alias given to this child.
    EXPECT_EQ(to_compact(*ready), R"({"status":"ready","endpoint":"http://127.0.0.1:18080","modelId":")" + a + "\"}");

    auto stopped = rt::stop_managed_runtime(m_runtime);
    ASSERT_TRUE(stopped) << stopped.message();
    EXPECT_EQ(to_compact(*stopped), k_stopped_json);
    m_tasks.join();  // the monitor saw the SIGKILL
    EXPECT_FALSE(m_runtime.lock()->last_error) << "a stopped server leaves no last_error";

    // Connections of the first server in their closing wait do not make the port probe fail.
    auto again = rt::start_managed_runtime(m_runtime, options());
    ASSERT_TRUE(again) << again.message();
    // Each start makes its own alias, so the alias of the first server cannot match the second.
    EXPECT_NE(alias(), a) << "each start makes a fresh alias";
    ASSERT_TRUE(rt::wait_managed_runtime_ready(m_runtime, {500ms, 1500ms, 20s, 50ms}));
}

TEST_F(Runtime, HeldStartRefusesSecondStartStopAndWait) {
    // This start runs on its own thread and stays in "starting" until the gate opens.
    m_starts.emplace_back([this] {
        auto r = rt::start_managed_runtime(m_runtime, held_options());
        EXPECT_TRUE(r) << r.message();
    });
    // The checks below need the start to be held inside verification, not merely scheduled.
    m_gate.wait_until_reached();
    EXPECT_EQ(snapshot_json(m_runtime), R"({"status":"starting","endpoint":"http://127.0.0.1:18080","pid":null})");

    // While the start is held, a second start, a stop and a wait are all refused, and the state
    // stays "starting".
    auto second = rt::start_managed_runtime(m_runtime, options());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.message(), "Motore già avviato o in avvio");
    auto stop = rt::stop_managed_runtime(m_runtime);
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.message(), "Avvio del motore ancora in corso");
    auto wait = rt::wait_managed_runtime_ready(m_runtime, k_quick);
    ASSERT_FALSE(wait);
    EXPECT_EQ(wait.message(), "Il processo llama-server non è in esecuzione");
    EXPECT_EQ(snapshot_json(m_runtime), R"({"status":"starting","endpoint":"http://127.0.0.1:18080","pid":null})");

    m_gate.open();
    m_starts.back().join();
    m_starts.pop_back();
    // Once released, the held start completes normally and leaves a running process.
    const auto running = rt::snapshot(m_runtime);
    ASSERT_EQ(running.status, rt::managed_runtime_status::process_started);

    auto while_running = rt::start_managed_runtime(m_runtime, options());
    ASSERT_FALSE(while_running);
    EXPECT_EQ(while_running.message(), "Motore già avviato o in avvio");
    EXPECT_EQ(snapshot_json(m_runtime), process_started(*running.pid)) << "the first start is unaffected";
}

TEST_F(Runtime, StopWithoutServerClearsTheRecordedError) {
    // This error is as the monitor writes it when the child exits with code 1.
    m_runtime.lock()->last_error = "llama-server terminato: code=Some(1), signal=None";
    auto r = rt::stop_managed_runtime(m_runtime);
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(to_compact(*r), k_stopped_json);
    EXPECT_FALSE(m_runtime.lock()->last_error);
}

TEST_F(Runtime, FailedStartsLeaveTheRuntimeStoppedWithoutError) {
    // The byte 0xFF never occurs in UTF-8, so this path cannot be converted.
    const std::string invalid_path = std::string("/tmp/modello-\xFF.gguf");
    const auto empty_dir = s_dir->path() / "empty";
    std::filesystem::create_directories(empty_dir);

    // Each attempt changes one option and expects this exact failure text.
    struct attempt {
        const char* name;
        std::function<void(rt::start_options&)> prepare;
        std::string expected;
    };
    const std::vector<attempt> attempts = {
        {"no model", [](rt::start_options& o) { o.verify_model = [] { return velt::result<std::filesystem::path>(velt::fail("Modello non installato")); }; },
         "Modello non installato"},
        {"path not UTF-8", [&](rt::start_options& o) { o.verify_model = [&] { return velt::result<std::filesystem::path>(std::filesystem::path(invalid_path)); }; },
         "Percorso modello non valido"},
        {"no program", [&](rt::start_options& o) { o.sidecar_dir = empty_dir; },
         "Impossibile avviare llama-server: No such file or directory (os error 2)"},
        {"no directory", [](rt::start_options& o) { o.sidecar_dir = std::filesystem::path(); },
         "current executable path has no parent"},
    };
    for (const auto& a : attempts) {
        SCOPED_TRACE(a.name);
        // An error is planted before each attempt to show that a failed start also clears it.
        m_runtime.lock()->last_error = "an earlier end";
        auto o = options();
        a.prepare(o);
        auto r = rt::start_managed_runtime(m_runtime, o);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.message(), a.expected);
        EXPECT_EQ(snapshot_json(m_runtime), k_stopped_json);
        EXPECT_FALSE(m_runtime.lock()->last_error);
    }
    // The flag is cleared: a good start is accepted.
    EXPECT_NO_THROW(start());
}

TEST_F(Runtime, TakenPortFailsTheStart) {
    velt::files::unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // SO_REUSEADDR lets the bind succeed even while older connections to 18080 linger.
    int yes = 1;  // earlier tests' connections may still be in their closing wait
    ASSERT_EQ(::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(18080);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    auto r = rt::start_managed_runtime(m_runtime, options());
    ASSERT_FALSE(r);
    // The port is checked before spawning: no record file shows that no child ran.
    EXPECT_EQ(r.message(), "Porta 18080 già occupata");
    EXPECT_EQ(snapshot_json(m_runtime), k_stopped_json);
    EXPECT_FALSE(std::filesystem::exists(m_record)) << "nothing was spawned";
}

TEST_F(Runtime, ExceptionDuringTheStartClearsTheFlag) {
    auto o = options();
    // The exception passes through start_managed_runtime, and the runtime returns to stopped, so
    // the next start is accepted.
    o.verify_model = []() -> velt::result<std::filesystem::path> { throw std::runtime_error("boom"); };
    EXPECT_THROW((void)rt::start_managed_runtime(m_runtime, o), std::runtime_error);
    EXPECT_EQ(snapshot_json(m_runtime), k_stopped_json);
    EXPECT_NO_THROW(start());
}

TEST_F(Runtime, ServerThatExitsAtOnceRecordsWhyAndTheWaitReportsIt) {
    // One stream, as the real server logs: the order across two pipes is not defined.
    control({{"mode", "exit"}, {"exitCode", 1},
             {"output", value::array({value{{"stream", "stderr"}, {"text", "a\nb\n"}},
                                      value{{"stream", "stderr"}, {"text", "c\r\n\n"}},
                                      value{{"stream", "stderr"}, {"text", "d\ne"}}})}});
    auto r = rt::start_managed_runtime(m_runtime, options());
    ASSERT_TRUE(r) << r.message();
    const auto status = (*r)["status"].get<std::string>();
    // The child may exit before the start returns, so either status is acceptable.
    EXPECT_TRUE(status == "process_started" || status == "stopped") << status;
    // Joining the monitor makes sure it has recorded the exit before the error is read.
    m_tasks.join();
    // The log tail leaves out "a", the empty line and the \r: only the later non-empty lines
    // appear, joined by " | ".
    const std::string expected = "llama-server terminato: code=Some(1), signal=None. Log: b | c | d | e";
    EXPECT_EQ(m_runtime.lock()->last_error, expected);
    EXPECT_EQ(snapshot_json(m_runtime), k_stopped_json);
    // The wait reports the recorded exit text at once instead of timing out.
    auto wait = rt::wait_managed_runtime_ready(m_runtime, k_quick);
    ASSERT_FALSE(wait);
    EXPECT_EQ(wait.message(), expected);
    // The next start clears it.
    control(value::object());
    start();
    EXPECT_FALSE(m_runtime.lock()->last_error);
}

TEST_F(Runtime, ServerKilledFromOutside) {
    control({{"mode", "idle"}});
    const std::uint32_t pid = start();
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    m_tasks.join();
    // SIGKILL is signal 9, so the monitor reports no exit code and signal 9.
    EXPECT_EQ(m_runtime.lock()->last_error, "llama-server terminato: code=None, signal=Some(9)");
    EXPECT_EQ(snapshot_json(m_runtime), k_stopped_json);
    EXPECT_FALSE(m_runtime.lock()->api_key) << "the key goes with the server";
}

// ---- exit handling ----

TEST_F(Runtime, ExitStopsTheRunningServerSilently) {
    control({{"mode", "idle"}});
    const std::uint32_t pid = start();
    // The running server is stopped without any output, and the following checks show the child is
    // gone and no error was recorded.
    EXPECT_EQ(exit_output(m_runtime), "");
    m_tasks.join();
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(m_runtime.lock()->last_error);
    // A second exit call with nothing running also writes nothing.
    EXPECT_EQ(exit_output(m_runtime), "") << "nothing to stop";
}

TEST_F(Runtime, StartFinishingAfterExitBeganKillsItsChild) {
    control({{"mode", "idle"}});
    std::optional<velt::result<value>> outcome;
    m_starts.emplace_back([&] { outcome.emplace(rt::start_managed_runtime(m_runtime, held_options())); });
    m_gate.wait_until_reached();
    // The exit handling cannot stop a start still in verification and reports that on its error
    // stream.
    EXPECT_EQ(exit_output(m_runtime), "Errore arresto llama-server: Avvio del motore ancora in corso\n");

    m_gate.open();
    m_starts.back().join();
    m_starts.pop_back();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    // Once released, the start sees that exit began and fails with this text instead of leaving
    // its child running.
    EXPECT_EQ(outcome->message(), "Avvio annullato: l'applicazione è in chiusura");
    EXPECT_EQ(snapshot_json(m_runtime), k_stopped_json);
    // The idle stand-in never ends by itself: its monitor ends only because the child was killed.
    m_tasks.join();
    int status;
    // With WNOHANG, waitpid(-1) fails with ECHILD only when this process has no children at all,
    // reaped or not.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "no child of this process is left";
}

// ---- readiness ----

struct wait_case {
    const char* name;
    value control;
    // "…" takes 3 bytes in UTF-8, which is why the prefix check below cuts exactly 3 bytes.
    std::string expected;  // exact text, or a prefix when it ends with "…"
    bool listens = true;   // whether the stand-in opens the port at all
};

class WaitFailures : public Runtime, public testing::WithParamInterface<wait_case> {};

TEST_P(WaitFailures, EndWithTheTextAndLeaveTheServerRunning) {
    control(GetParam().control);
    const std::uint32_t pid = start();
    // For servers that do listen, the wait starts only once the port is open, so the short bound
    // is spent on the server's answers.
    if (GetParam().listens) wait_until_listening();
    auto r = rt::wait_managed_runtime_ready(m_runtime, k_quick);
    ASSERT_FALSE(r);
    std::string expected = GetParam().expected;
    if (expected.size() >= 3 && expected.compare(expected.size() - 3, 3, "…") == 0) {
        expected.erase(expected.size() - 3);
        EXPECT_EQ(r.message().rfind(expected, 0), 0u) << r.message();
        EXPECT_GT(r.message().size(), expected.size()) << "the client's text follows";
    } else {
        EXPECT_EQ(r.message(), expected);
    }
    // A failed wait leaves the same pid running.
    EXPECT_EQ(snapshot_json(m_runtime), process_started(pid)) << "the wait never stops the server";
}

// Each case is named after its name field, which gtest requires to be a valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Readiness, WaitFailures,
    testing::Values(
        wait_case{"other_id", {{"loadMs", 0}, {"models", "other"}}, "Il server HTTP non corrisponde al runtime gestito"},
        wait_case{"never_ready", {{"mode", "never_ready"}},
                  "Timeout caricamento modello: Modello in caricamento: HTTP 503 Service Unavailable"},
        wait_case{"unknown_status", {{"loadMs", 0}, {"healthStatus", 599}},
                  "Timeout caricamento modello: Modello in caricamento: HTTP 599 <unknown status code>"},
        wait_case{"models_status", {{"loadMs", 0}, {"modelsStatus", 404}},
                  "Timeout caricamento modello: API modelli: HTTP 404 Not Found"},
        wait_case{"not_json", {{"loadMs", 0}, {"models", "not_json"}},
                  "Timeout caricamento modello: Nessun modello valido in /v1/models"},
        wait_case{"empty_data", {{"loadMs", 0}, {"models", "empty_data"}},
                  "Timeout caricamento modello: Nessun modello valido in /v1/models"},
        wait_case{"no_id", {{"loadMs", 0}, {"models", "no_id"}},
                  "Timeout caricamento modello: Nessun modello valido in /v1/models"},
        wait_case{"id_number", {{"loadMs", 0}, {"models", "id_number"}},
                  "Timeout caricamento modello: Nessun modello valido in /v1/models"},
        wait_case{"nothing_listens", {{"mode", "idle"}},
                  "Timeout caricamento modello: Server non ancora raggiungibile: …", false},
        wait_case{"never_answers", {{"mode", "hang"}},
                  "Timeout caricamento modello: Server non ancora raggiungibile: …"}),
    [](const testing::TestParamInfo<wait_case>& info) { return std::string(info.param.name); });

TEST_F(Runtime, WaitAcceptsAPaddedIdAndTrimsIt) {
    // The "padded" model list gives the alias with extra whitespace around it; the wait returns it
    // trimmed.
    control({{"loadMs", 0}, {"models", "padded"}});
    start();
    auto r = rt::wait_managed_runtime_ready(m_runtime, k_patient);
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ((*r)["modelId"], alias());
}

TEST_F(Runtime, TheWaitSendsTheKeyToAServerThatAsksForItEverywhere) {
    control({{"loadMs", 0}, {"keyOnEveryPath", true}});
    start();
    httplib::Client plain("127.0.0.1", 18080);
    // A request without the key to /health gets 401, so the wait below succeeds only because it
    // sends the key there too.
    ASSERT_TRUE(velt::test::eventually([&] { auto r = plain.Get("/health"); return r && r->status == 401; }));
    auto r = rt::wait_managed_runtime_ready(m_runtime, k_quick);
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ((*r)["modelId"], alias());
}

TEST_F(Runtime, WaitIgnoresProxySettings) {
    control({{"loadMs", 0}});
    start();
    // Every proxy variable points at the loopback discard port, so the wait succeeds only if it
    // connects directly. The variables are removed afterwards so later tests do not see them.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(name, "http://127.0.0.1:9", 1);
    auto r = rt::wait_managed_runtime_ready(m_runtime, k_patient);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    ASSERT_TRUE(r) << r.message();
}

TEST_F(Runtime, ProcessEndingDuringTheWaitEndsItWithTheMonitorsText) {
    control({{"mode", "never_ready"}, {"exitAfterMs", 400}, {"exitCode", 1}});
    start();
    // The child exits after 400 ms, long before the 20 s bound, so the failure must come from the
    // monitor's exit text, not from a timeout.
    auto r = rt::wait_managed_runtime_ready(m_runtime, {500ms, 1500ms, 20s, 50ms});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.message(), "llama-server terminato: code=Some(1), signal=None");
}

TEST_F(Runtime, StopDuringTheWaitEndsIt) {
    const auto requests = s_dir->path() / "requests.log";
    std::filesystem::remove(requests);
    // Each request the child receives is appended to this log, which shows when the wait has
    // reached the server.
    control({{"mode", "never_ready"}, {"requestLog", requests.string()}});
    start();
    // The stop comes once the wait has asked the server at least once, so it lands inside it.
    std::thread stopper([&] {
        EXPECT_TRUE(velt::test::eventually([&] { return !velt::test::read_whole(requests).empty(); }, 60s))
            << "the wait never asked the server";
        EXPECT_TRUE(rt::stop_owned_runtime(m_runtime));
    });
    auto r = rt::wait_managed_runtime_ready(m_runtime, {500ms, 1500ms, 60s, 50ms});
    stopper.join();
    ASSERT_FALSE(r);
    // A stop during the wait ends it with this text rather than a load timeout.
    EXPECT_EQ(r.message(), "Il processo gestito è terminato o cambiato");
}

}  // namespace
