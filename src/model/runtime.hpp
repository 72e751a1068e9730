#pragma once
// The owned local inference server: at most one `llama-server`, started on 127.0.0.1:18080 under
// a fresh alias, watched until it ends, stopped on request and at the application's exit, and
// probed over HTTP until it serves its alias.
//
// Shared state: one `managed_runtime` (a mutex around a `process_state`) for the application's
// whole life. Invariants under the lock:
//   - `alias` and `api_key` are present exactly when `child` is present;
//   - `start_in_progress` and `child` are never both set;
//   - dropping a child handle closes its standard input and sends no signal.
// Every section holds the lock for a few reads and writes only, never across a hash, a probe, a
// spawn, a kill, a request or a pause.
//
// Commands (bodies for the dispatcher; each answers a compact JSON value or a failure text):
//   start_managed_runtime       task    runtime_snapshot
//   get_managed_runtime_status  inline  runtime_snapshot
//   stop_managed_runtime        inline  runtime_snapshot taken after the stop
//   wait_managed_runtime_ready  task    runtime_readiness
// The exit handling calls `stop_owned_runtime(runtime, stop_cause::exit)`: besides the stop it
// marks the runtime as exiting, so a start that reaches its final section afterwards kills its
// fresh child instead of storing it (no server outlives the application holding the port).
//
// Access: every start gives the server a fresh random key that only this process knows, in the
// child's environment as LLAMA_API_KEY (the command line, which every local user can read, never
// holds it). The server then refuses every request without "Authorization: Bearer
// <key>" except its public /health and /v1/models, so a web page of another origin open in the
// user's browser can neither chat with it nor read its state. The readiness wait sends the key;
// the shell's HTTP for the page adds it to requests for port 18080 through
// `owned_server_authorization`. The key is never written to a reply, an event or a log line.
// The inherited LLAMA_ARG_* and LLAMA_API_KEY variables are left out of the child's environment
// (the server reads its settings from them as well as from its arguments); everything else of
// the application's environment is passed unchanged.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/runtime_process.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace velt::model_runtime {

inline constexpr std::string_view k_endpoint = "http://127.0.0.1:18080";
inline constexpr std::uint16_t k_port = 18080;
inline constexpr std::string_view k_program_name = "llama-server";
inline constexpr std::string_view k_alias_prefix = "velt-knowledge-";

struct process_state {
    std::optional<std::string> alias;
    std::optional<std::string> api_key;  // the owned server's key: 64 lower-case hex digits
    std::optional<std::string> last_error;
    std::optional<process::child> child;
    bool start_in_progress = false;
    bool exiting = false;  // set once by the exit handling; never cleared
};

class managed_runtime {
public:
    class locked {
    public:
        explicit locked(managed_runtime& runtime) : m_lock(runtime.m_mutex), m_state(runtime.m_state) {}
        process_state* operator->() { return &m_state; }
        process_state& operator*() { return m_state; }

    private:
        std::unique_lock<std::mutex> m_lock;
        process_state& m_state;
    };

    // Exclusive access to the state for one short section.
    locked lock() { return locked(*this); }

private:
    std::mutex m_mutex;
    process_state m_state;
};

// ---- status ----

enum class managed_runtime_status { starting, process_started, stopped, ready };
std::string_view status_name(managed_runtime_status status);

struct runtime_snapshot {
    managed_runtime_status status = managed_runtime_status::stopped;
    std::optional<std::uint32_t> pid;
};

// {"status":…,"endpoint":"http://127.0.0.1:18080","pid":N|null}
json::value to_json(const runtime_snapshot& snapshot);

runtime_snapshot snapshot(managed_runtime& runtime);

// ---- start ----

using model_verifier = std::function<result<std::filesystem::path>()>;
// Runs `task` on a thread of its own; nobody waits for it.
using task_spawner = std::function<void(std::function<void()> task)>;

struct start_options {
    // The model file, verified (production: model_manager::verified_model_path).
    model_verifier verify_model;
    // Where `llama-server` lives; unset means the directory of the running executable.
    std::optional<std::filesystem::path> sidecar_dir;
    // Runs the output monitor; unset means a detached thread.
    task_spawner spawn_task;
};

// Starts the server unless one runs or is starting: verifies the model, checks its path (UTF-8)
// and the port (free), makes a fresh alias and key, finds the program and spawns it; then, under
// the lock, stores the child (or kills it when the application is exiting) and hands its output
// to a monitor task. Whatever fails, no start stays in progress. Answers the snapshot afterwards
// (normally "process_started").
result<json::value> start_managed_runtime(managed_runtime& runtime, const start_options& options);

// A fresh key for one server: 32 bytes of the system's cryptographic random generator, in hex.
result<std::string> new_server_key();

// The server's environment: `inherited` without the LLAMA_ARG_* and LLAMA_API_KEY entries, in its
// order, then "LLAMA_API_KEY=<key>".
std::vector<std::string> server_environment(const std::vector<std::string>& inherited, std::string_view key);

// "Bearer <key>" for a request to the loopback `port` while this application owns a server there
// (port 18080); nullopt for every other port and while none is owned.
std::optional<std::string> owned_server_authorization(managed_runtime& runtime, std::uint16_t port);

// ---- monitor ----

// The last four non-empty output lines (each trimmed and cut to 200 characters) and error texts.
class output_tail {
public:
    static constexpr std::size_t k_max_entries = 4;
    static constexpr std::size_t k_max_characters = 200;

    // A chunk of standard output or error: decoded as UTF-8 (invalid bytes become U+FFFD), split
    // at line feeds (a carriage return before one is dropped; a last piece is a line too).
    void add_output(std::string_view bytes);
    // An error text: one entry, cut but not split or trimmed, kept even when empty.
    void add_error(std::string_view text);

    const std::deque<std::string>& entries() const { return m_entries; }

private:
    void push(std::string entry);
    std::deque<std::string> m_entries;
};

// "code=Some(0), signal=None" / "code=None, signal=Some(9)".
std::string termination_text(std::optional<std::int32_t> code, std::optional<std::int32_t> signal);

// Reads `events` until the termination or the channel's end, then records why the process ended
// in `last_error` when it is still the owned child (and clears child and alias).
void monitor_runtime_process(managed_runtime& runtime, process::event_channel events,
                             std::uint32_t pid);

// ---- stop ----

enum class stop_cause { command, exit };

status stop_owned_runtime(managed_runtime& runtime, stop_cause cause = stop_cause::command);

// The exit handling: stops the owned server (marking the runtime as exiting) and, when that
// fails, writes "Errore arresto llama-server: " + the text + a line end to `err`.
void stop_at_exit(managed_runtime& runtime, std::FILE* err = stderr);

bool running_process_matches(managed_runtime& runtime, std::uint32_t pid, std::string_view alias);

// ---- readiness ----

struct readiness_timing {
    std::chrono::milliseconds connect_timeout{2000};
    std::chrono::milliseconds request_timeout{5000};  // from the request's start to its body's end
    std::chrono::milliseconds bound{180000};
    std::chrono::milliseconds pause{800};
};

struct runtime_readiness {
    std::string model_id;
};

// {"status":"ready","endpoint":"http://127.0.0.1:18080","modelId":…}
json::value to_json(const runtime_readiness& readiness);

// Polls the owned server until it is healthy and reports its alias; never changes the state.
result<json::value> wait_managed_runtime_ready(managed_runtime& runtime,
                                               const readiness_timing& timing = {});

// "503 Service Unavailable"; a code without a standard phrase: "599 <unknown status code>".
std::string http_status_text(long code);

// ---- the inline commands ----

// The snapshot; never fails.
result<json::value> get_managed_runtime_status(managed_runtime& runtime);
// `stop_owned_runtime`, then the snapshot taken afterwards.
result<json::value> stop_managed_runtime(managed_runtime& runtime);

}  // namespace velt::model_runtime
