/*
 * Starts, watches and stops the local inference server process and reports its state. All shared
 * state sits behind runtime.lock(). start_in_progress marks a start between its first check and
 * the storing of its child, while child, alias and api_key describe the running process.
 * start_managed_runtime verifies the model, probes the port, creates a random key passed only
 * through the environment, spawns the program and hands its event channel to
 * monitor_runtime_process on a separate task. That monitor keeps a bounded tail of output and,
 * when the process ends, clears the state only if it still belongs to that spawn.
 * stop_owned_runtime takes the child out under the lock and kills it outside.
 */
#include "model/runtime.hpp"

#include <cerrno>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "support/files.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"

namespace velt::model_runtime {

// ---- status ----

std::string_view status_name(managed_runtime_status status) {
    switch (status) {
        case managed_runtime_status::starting: return "starting";
        case managed_runtime_status::process_started: return "process_started";
        case managed_runtime_status::ready: return "ready";
        case managed_runtime_status::stopped: break;
    }
    return "stopped";
}

json::value to_json(const runtime_snapshot& snapshot) {
    json::value v = json::value::object();
    v["status"] = status_name(snapshot.status);
    v["endpoint"] = k_endpoint;
    v["pid"] = snapshot.pid ? json::value(*snapshot.pid) : json::value(nullptr);
    return v;
}

runtime_snapshot snapshot(managed_runtime& runtime) {
    auto state = runtime.lock();
    // Status here is only starting, process_started or the snapshot's default; ready is never set.
    // The pid is filled whenever a child is stored.
    runtime_snapshot s;
    if (state->start_in_progress)
        s.status = managed_runtime_status::starting;
    else if (state->child)
        s.status = managed_runtime_status::process_started;
    if (state->child) s.pid = state->child->pid();
    return s;
}

result<json::value> get_managed_runtime_status(managed_runtime& runtime) {
    return to_json(snapshot(runtime));
}

// ---- output tail ----

namespace {

// The first `count` characters of valid UTF-8 text.
std::string_view first_characters(std::string_view utf8, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        // Counts characters by skipping UTF-8 continuation bytes (10xxxxxx) and cuts at the lead
        // byte after the limit, so no multi-byte character is split. For example, with count 2,
        // "aéb" is cut at index 3, giving "aé".
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;
        if (seen == count) return utf8.substr(0, i);
        ++seen;
    }
    return utf8;
}

std::string optional_number(std::optional<std::int32_t> n) {
    return n ? "Some(" + std::to_string(*n) + ")" : "None";
}

}  // namespace

void output_tail::push(std::string entry) {
    m_entries.push_back(std::move(entry));
    // Only the newest k_max_entries entries are kept; the oldest goes first.
    if (m_entries.size() > k_max_entries) m_entries.pop_front();
}

void output_tail::add_output(std::string_view bytes) {
    // The bytes are decoded first because first_characters expects valid UTF-8.
    const std::string decoded = text::lossy_utf8(bytes);
    std::string_view rest = decoded;
    for (;;) {
        // Each chunk is split on LF, and a CR right before an LF is dropped. Blank lines after
        // trimming are skipped. The piece after the last LF becomes its own entry, so a line split
        // across two chunks gives two entries.
        const std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        line = text::trim_white_space(line);
        if (!line.empty()) push(std::string(first_characters(line, k_max_characters)));
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
}

void output_tail::add_error(std::string_view error_text) {
    const std::string decoded = text::lossy_utf8(error_text);
    // Error text becomes one entry, cut to k_max_characters but not split or trimmed. Even blank
    // text is stored.
    push(std::string(first_characters(decoded, k_max_characters)));
}

// For example, exit code 1 and no signal give "code=Some(1), signal=None".
std::string termination_text(std::optional<std::int32_t> code, std::optional<std::int32_t> signal) {
    return "code=" + optional_number(code) + ", signal=" + optional_number(signal);
}

// ---- monitor ----

void monitor_runtime_process(managed_runtime& runtime, process::event_channel events,
                             std::uint32_t pid) {
    output_tail tail;
    // This text is kept when the channel ends without a termination event.
    std::string termination = "canale eventi chiuso";
    while (auto e = events.next()) {
        using kind = process::event::kind;
        if (e->type == kind::stdout_chunk || e->type == kind::stderr_chunk) {
            tail.add_output(e->data);
        } else if (e->type == kind::error) {
            tail.add_error(e->data);
        } else {
            termination = termination_text(e->code, e->signal);
            break;
        }
    }

    std::string message = "llama-server terminato: " + termination;
    if (!tail.entries().empty()) {
        message += ". Log: ";
        bool first = true;
        for (const auto& entry : tail.entries()) {
            if (!first) message += " | ";
            message += entry;
            first = false;
        }
    }

    auto state = runtime.lock();
    // The process id alone could match a newer child with a recycled id; the spawn's identity
    // cannot.
    if (state->child && state->child->pid() == pid && state->child->serial() == events.serial()) {
        // Only the matching child's state is cleared. A monitor for a child that was already
        // stopped or replaced leaves the current state and last_error alone.
        state->last_error = std::move(message);
        state->child.reset();
        state->alias.reset();
        state->api_key.reset();
    }
}

// ---- start ----

namespace {

// Clears the start flag when a start ends without storing its child, whatever way it leaves.
class start_flag_guard {
public:
    explicit start_flag_guard(managed_runtime& runtime) : m_runtime(runtime) {}
    ~start_flag_guard() {
        // The flag is cleared here only if done() was never called. Once start stores its child,
        // it clears the flag itself in that same locked block.
        if (!m_done) m_runtime.lock()->start_in_progress = false;
    }
    void done() { m_done = true; }
    start_flag_guard(const start_flag_guard&) = delete;
    start_flag_guard& operator=(const start_flag_guard&) = delete;

private:
    managed_runtime& m_runtime;
    bool m_done = false;
};

// Binds 127.0.0.1:18080 with address reuse, listens and closes again at once.
bool port_available() {
    // unique_fd closes the probe socket on every return, so the port is released before the server
    // binds it.
    files::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    int yes = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(k_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return false;
    return ::listen(fd.get(), 128) == 0;
}

void run_detached(std::function<void()> task) { std::thread(std::move(task)).detach(); }

bool is_server_setting(std::string_view entry) {
    // The name is everything before the first '='; an entry without one is compared whole. The key
    // and every LLAMA_ARG_ setting are dropped, so inherited values can neither add server
    // settings nor replace the key.
    const std::string_view name = entry.substr(0, entry.find('='));
    return name == "LLAMA_API_KEY" || name.starts_with("LLAMA_ARG_");
}

}  // namespace

result<std::string> new_server_key() {
    // OpenSSL's RAND_bytes fills 32 bytes, which become 64 lower-case hex digits, high nibble
    // first. For example, byte 0x3F gives "3f". On success the raw bytes are wiped with
    // OPENSSL_cleanse.
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("generatore casuale non disponibile");
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    key.reserve(2 * sizeof bytes);
    for (unsigned char b : bytes) {
        key.push_back(digits[b >> 4]);
        key.push_back(digits[b & 0x0F]);
    }
    OPENSSL_cleanse(bytes, sizeof bytes);
    return key;
}

std::vector<std::string> server_environment(const std::vector<std::string>& inherited, std::string_view key) {
    std::vector<std::string> environment;
    environment.reserve(inherited.size() + 1);
    for (const auto& entry : inherited)
        if (!is_server_setting(entry)) environment.push_back(entry);
    // The key is appended after filtering, so it appears exactly once.
    environment.push_back("LLAMA_API_KEY=" + std::string(key));
    return environment;
}

std::optional<std::string> owned_server_authorization(managed_runtime& runtime, std::uint16_t request_port) {
    // A header is returned only for requests to the server's own port while a child and its key
    // are stored. Requests to other ports never get the key.
    if (request_port != k_port) return std::nullopt;
    auto state = runtime.lock();
    if (!state->child || !state->api_key) return std::nullopt;
    return "Bearer " + *state->api_key;
}

result<json::value> start_managed_runtime(managed_runtime& runtime, const start_options& options) {
    {
        auto state = runtime.lock();
        // The check and the setting of the flag happen in one locked block, so two concurrent
        // starts cannot both pass. The previous run's last_error is cleared at the same time.
        if (state->start_in_progress || state->child) return fail("Motore già avviato o in avvio");
        state->last_error.reset();
        state->start_in_progress = true;
    }
    // From here on, every early return clears start_in_progress through the guard.
    start_flag_guard guard(runtime);

    if (!options.verify_model) return fail("model verification is not configured");
    result<std::filesystem::path> model = options.verify_model();
    if (!model) return model.error();

    const std::string& model_path = model->native();
    if (!text::is_valid_utf8(model_path)) return fail("Percorso modello non valido");

    if (!port_available()) return fail("Porta 18080 già occupata");

    // Each start gets a new alias, and running_process_matches checks it together with the pid.
    std::string alias = std::string(k_alias_prefix) + uuid::new_v4();
    auto key = new_server_key();
    if (!key) return fail("Impossibile avviare llama-server: " + key.message());

    // sidecar_dir, when set, replaces the running executable's directory as the place to find the
    // program.
    result<std::filesystem::path> directory =
        options.sidecar_dir ? result<std::filesystem::path>(*options.sidecar_dir)
                            : process::executable_directory();
    if (!directory) return directory.error();
    auto program = process::resolve_program(k_program_name, *directory);
    if (!program) return program.error();

    auto spawned = process::spawn(*program,
                                  {"-m", model_path, "-c", "4096", "--host", "127.0.0.1", "--port", "18080",
                                   "--alias", alias},
                                  server_environment(process::current_environment(), *key));
    if (!spawned) return fail("Impossibile avviare llama-server: " + spawned.message());

    // The pid is read before the handle is moved into the state or into unwanted.
    const std::uint32_t pid = spawned->handle.pid();
    std::optional<process::child> unwanted;
    {
        auto state = runtime.lock();
        state->start_in_progress = false;
        guard.done();
        // exiting is set under this same lock by stop_owned_runtime on exit. A start that finishes
        // after that keeps its child out of the state, so the child is killed below.
        if (state->exiting) {
            unwanted.emplace(std::move(spawned->handle));
        } else {
            state->child.emplace(std::move(spawned->handle));
            state->alias = std::move(alias);
            state->api_key = std::move(*key);
        }
    }

    // The channel is move-only; the task function must be copyable.
    auto events = std::make_shared<process::event_channel>(std::move(spawned->events));
    // The task holds the runtime by reference, so the runtime must outlive it, including on a
    // detached thread.
    auto monitor = [&runtime, events, pid] {
        monitor_runtime_process(runtime, std::move(*events), pid);
    };
    if (unwanted) {
        // The application is exiting: no server may outlive it holding the port.
        (void)unwanted->kill();
        unwanted.reset();
        (options.spawn_task ? options.spawn_task : run_detached)(monitor);
        return fail("Avvio annullato: l'applicazione è in chiusura");
    }
    (options.spawn_task ? options.spawn_task : run_detached)(monitor);
    return to_json(snapshot(runtime));
}

// ---- stop ----

status stop_owned_runtime(managed_runtime& runtime, stop_cause cause) {
    std::optional<process::child> taken;
    {
        auto state = runtime.lock();
        // exiting is set before the start check. So even when this fails because a start is
        // running, that start will see the flag and kill its own child.
        if (cause == stop_cause::exit) state->exiting = true;
        if (state->start_in_progress) return fail("Avvio del motore ancora in corso");
        state->alias.reset();
        state->api_key.reset();
        state->last_error.reset();
        if (state->child) {
            // The child is moved out under the lock and killed after the lock is released, so kill
            // never runs while the lock is held.
            taken.emplace(std::move(*state->child));
            state->child.reset();
        }
    }
    // With no child, stopping succeeds, with alias, key and last error already cleared.
    if (!taken) return {};
    status killed = taken->kill();
    taken.reset();
    return killed;
}

result<json::value> stop_managed_runtime(managed_runtime& runtime) {
    status stopped = stop_owned_runtime(runtime);
    if (!stopped) return stopped.error();
    return to_json(snapshot(runtime));
}

void stop_at_exit(managed_runtime& runtime, std::FILE* err) {
    const status stopped = stop_owned_runtime(runtime, stop_cause::exit);
    // Success writes nothing; a failure writes one line to err and flushes it at once.
    if (stopped) return;
    const std::string line = "Errore arresto llama-server: " + stopped.message() + "\n";
    std::fwrite(line.data(), 1, line.size(), err);
    std::fflush(err);
}

bool running_process_matches(managed_runtime& runtime, std::uint32_t pid, std::string_view alias) {
    auto state = runtime.lock();
    // Both the pid and the alias must match the stored child, so a recycled pid alone does not
    // pass.
    return state->child && state->child->pid() == pid && state->alias && *state->alias == alias;
}

}  // namespace velt::model_runtime
