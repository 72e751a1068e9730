// Stand-in `llama-server` for the tests: takes the server's command line, opens the model file and
// serves /health, /v1/models and a streamed /v1/chat/completions the way the real server does on
// the wire. Built beside the test executables as `llama-server`; never installed as the sidecar.
//
// Command line, exactly (anything else: one line on stderr, exit 2):
//   -m <model path> -c 4096 --host 127.0.0.1 --port <1..65535> --alias <alias>
// The model path is opened for reading; failure: "error: failed to load model '<path>'", exit 1.
// The listening socket takes SO_REUSEADDR only (never SO_REUSEPORT), so a taken port stays taken;
// bind failure: one line on stderr, exit 1. SIGTERM ends it with status 0. It never forks.
//
// Its environment, as the real server reads it:
//   LLAMA_API_KEY         when set and not empty, every request but OPTIONS, /health and
//                         /v1/models needs "Authorization: Bearer <key>"; otherwise 401
//                         {"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}}
//   LLAMA_ARG_API_PREFIX  every path moves below this prefix (/health becomes <prefix>/health)
//
// Steering: the environment variable VELT_STAND_IN_CONTROL names a JSON control file, read once at
// start. Without it every key has its default. Keys:
//   "mode"          "serve" (default) | "never_ready" (503 on every path, for ever)
//                   | "exit" (write the output, exit with exitCode, never bind)
//                   | "idle" (stay alive, never bind) | "hang" (listen, never accept or answer)
//   "loadMs"        ms after start during which every path answers 503 "Loading model" (200)
//   "exitCode"      exit status for "exit" and "exitAfterMs" (1)
//   "exitAfterMs"   in "serve"/"never_ready"/"idle"/"hang": exit with exitCode after this many ms
//   "output"        array written at start, in order, before the model is opened; each element
//                   {"stream": "stdout"|"stderr", "text": "<bytes as is>"} or
//                   {"stream": …, "hex": "<bytes in hex>"} (for invalid UTF-8); no line feed is
//                   added, so "a\r\n", "   \n" and a last line without "\n" are all possible
//   "record"        path: written (tmp + rename) before the model is opened, a JSON object
//                   {"argv": [...], "cwd": "...", "env": ["K=V", ...], "pid": N, "fds": [0,1,2]}
//   "healthStatus"  status of /health once loaded (200; e.g. 599)
//   "models"        the /v1/models answer once loaded: "normal" (default; data[0].id = alias,
//                   owned_by "llamacpp", meta size/n_params/n_ctx_train) | "padded" (id
//                   "  <alias>\t") | "other" (id = otherId) | "not_json" | "empty_data" | "no_id"
//                   | "id_number"
//   "otherId"       id answered by "other" ("altro-modello")
//   "modelsStatus"  status of /v1/models once loaded (200; the body stays an error object when
//                   not 2xx)
//   "chat"          "ok" (default) | "stream_error" (role delta, first piece, then
//                   data: {"error":{"message":errorMessage}} and the end, no [DONE]) | "http_404" |
//                   "http_503" (JSON error bodies) | "http_500_text" (plain-text body) | "stall"
//                   (head sent, then nothing until the client goes away)
//   "errorMessage"  message of the chat failure modes ("Errore simulato")
//   "reply"         reply text (default: the last user message's content; "Risposta di prova"
//                   without one), sent in pieces at spaces (" mondo" keeps its space)
//   "pieceDelayMs"  pause before each text piece (0)
//   "crlf"          true: events end with "\r\n\r\n" instead of "\n\n"
//   "multiLineData" true: each JSON payload is written pretty-printed, one "data:" line per line
//   "requestLog"    path: one JSON line per request appended, {"method","path","headers","body"}
//   "keyOnEveryPath" true: with LLAMA_API_KEY, /health and /v1/models need the key as well
// A chat stream: role delta ({"role":"assistant","content":null}), one delta per piece, a
// finish_reason "stop" delta, a usage event with empty choices, usage.completion_tokens =
// pieces + 1 and timings.predicted_n (same) / predicted_per_second 42.5, then "data: [DONE]".
// Every answer carries Access-Control-Allow-Origin with the request's Origin (empty without one);
// OPTIONS answers a preflight (credentials, GET/POST/DELETE/OPTIONS, any header), also while
// loading. Unknown paths: 404 {"error":{"code":404,"message":"File Not Found",…}}; a chat body that
// is not JSON: 500; without "messages": 400.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/open_descriptors.hpp"

extern char** environ;

namespace {

using json = nlohmann::ordered_json;
using clock_type = std::chrono::steady_clock;

struct options {
    std::string model;
    int port = 0;
    std::string alias;
};

[[noreturn]] void die(int code, const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    std::_Exit(code);
}

std::string dump(const json& v, int indent = -1) {
    return v.dump(indent, ' ', false, json::error_handler_t::replace);
}

options parse_arguments(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    const bool shape = a.size() == 10 && a[0] == "-m" && a[2] == "-c" && a[3] == "4096" &&
                       a[4] == "--host" && a[5] == "127.0.0.1" && a[6] == "--port" &&
                       a[8] == "--alias" && !a[9].empty();
    if (!shape)
        die(2, "error: expected -m <model> -c 4096 --host 127.0.0.1 --port <port> --alias <alias>");
    char* end = nullptr;
    const long port = std::strtol(a[7].c_str(), &end, 10);
    if (a[7].empty() || *end != '\0' || port < 1 || port > 65535) die(2, "error: invalid port '" + a[7] + "'");
    return options{a[1], static_cast<int>(port), a[9]};
}

json read_control() {
    const char* path = std::getenv("VELT_STAND_IN_CONTROL");
    if (!path || !*path) return json::object();
    std::ifstream in(path, std::ios::binary);
    if (!in) return json::object();
    std::stringstream ss;
    ss << in.rdbuf();
    json control = json::parse(ss.str(), nullptr, false);
    if (control.is_discarded() || !control.is_object()) die(2, "error: unreadable control file");
    return control;
}

template <class T>
T get(const json& control, const char* key, T fallback) {
    auto it = control.find(key);
    if (it == control.end() || it->is_null()) return fallback;
    return it->get<T>();
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

void write_output(const json& control) {
    auto it = control.find("output");
    if (it == control.end()) return;
    for (const auto& item : *it) {
        const std::string bytes =
            item.contains("hex") ? from_hex(item["hex"].get<std::string>()) : item.value("text", "");
        FILE* stream = item.value("stream", "stderr") == "stdout" ? stdout : stderr;
        std::fwrite(bytes.data(), 1, bytes.size(), stream);
        std::fflush(stream);
    }
}

void write_record(const std::string& path, int argc, char** argv) {
    json record = json::object();
    record["argv"] = json::array();
    for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
    char cwd[4096];
    record["cwd"] = getcwd(cwd, sizeof cwd) ? cwd : "";
    record["env"] = json::array();
    for (char** e = environ; *e; ++e) record["env"].push_back(*e);
    record["pid"] = static_cast<long>(getpid());
    record["fds"] = json::array();
    if (auto fds = velt::test::open_descriptors()) {
        for (int fd : *fds) record["fds"].push_back(fd);
    }
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << dump(record);
    }
    std::rename(tmp.c_str(), path.c_str());
}

void open_model(const std::string& path) {
    if (!velt::files::open(path, O_RDONLY)) die(1, "error: failed to load model '" + path + "'");
}

void reuse_address_only(int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

[[noreturn]] void sleep_for_ever() {
    for (;;) pause();
}

json error_body(int code, const std::string& message, const std::string& type) {
    return json{{"error", {{"code", code}, {"message", message}, {"type", type}}}};
}

json model_list(const json& control, const std::string& alias) {
    const std::string variant = get<std::string>(control, "models", "normal");
    json entry = json::object();
    if (variant == "padded")
        entry["id"] = "  " + alias + "\t";
    else if (variant == "other")
        entry["id"] = get<std::string>(control, "otherId", "altro-modello");
    else if (variant == "id_number")
        entry["id"] = 42;
    else if (variant != "no_id")
        entry["id"] = alias;
    entry["object"] = "model";
    entry["created"] = 0;
    entry["owned_by"] = "llamacpp";
    entry["meta"] = {{"n_ctx_train", 262144}, {"n_params", 4022468096LL}, {"size", 2497280256LL}};
    json list = {{"object", "list"}, {"data", json::array()}};
    if (variant != "empty_data") list["data"].push_back(entry);
    return list;
}

std::vector<std::string> pieces_of(const std::string& reply) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < reply.size()) {
        std::size_t next = reply.find(' ', start + 1);
        if (next == std::string::npos) next = reply.size();
        pieces.push_back(reply.substr(start, next - start));
        start = next;
    }
    return pieces;
}

class server {
public:
    server(json control, options opts)
        : m_control(std::move(control)), m_opts(std::move(opts)), m_started(clock_type::now()) {}

    void run(bool never_ready) {
        m_never_ready = never_ready;
        const char* key = std::getenv("LLAMA_API_KEY");
        m_key = key ? key : "";
        const char* prefix = std::getenv("LLAMA_ARG_API_PREFIX");
        m_prefix = prefix ? prefix : "";
        m_http.set_socket_options(reuse_address_only);
        m_http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            // A routed POST is logged by its handler, once its body has been read.
            const bool refused = !authorized(req);
            if (req.method != "POST" || loading() || refused) log_request(req);
            if (req.method == "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
            if (refused) {
                send_json(res, 401, error_body(401, "Invalid API Key", "authentication_error"));
                return httplib::Server::HandlerResponse::Handled;
            }
            if (!loading()) return httplib::Server::HandlerResponse::Unhandled;
            send_json(res, 503, error_body(503, "Loading model", "unavailable_error"));
            return httplib::Server::HandlerResponse::Handled;
        });
        m_http.Get(m_prefix + "/health", [this](const httplib::Request&, httplib::Response& res) {
            const int status = get<int>(m_control, "healthStatus", 200);
            if (status >= 200 && status <= 299)
                send_json(res, status, json{{"status", "ok"}});
            else
                send_json(res, status, error_body(status, "Unhealthy", "server_error"));
        });
        m_http.Get(m_prefix + "/v1/models", [this](const httplib::Request&, httplib::Response& res) {
            const int status = get<int>(m_control, "modelsStatus", 200);
            if (status < 200 || status > 299) {
                send_json(res, status, error_body(status, "Models unavailable", "server_error"));
                return;
            }
            if (get<std::string>(m_control, "models", "normal") == "not_json") {
                res.status = status;
                res.set_content("questo non è JSON", "application/json; charset=utf-8");
                return;
            }
            send_json(res, status, model_list(m_control, m_opts.alias));
        });
        // Cross-origin access as the real server allows it: the Origin echoed, any header.
        m_http.Options(".*", [](const httplib::Request&, httplib::Response& res) {
            res.status = 200;
            res.set_header("Access-Control-Allow-Credentials", "true");
            res.set_header("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
            res.set_header("Access-Control-Allow-Headers", "*");
        });
        m_http.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
            res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
            res.set_header("Server", "llama.cpp");
        });
        m_http.Post(m_prefix + "/v1/chat/completions",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        log_request(req);
                        chat(req, res);
                    });
        m_http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (res.status == 404)
                send_json(res, 404, error_body(404, "File Not Found", "not_found_error"));
        });
        if (!m_http.bind_to_port("127.0.0.1", m_opts.port))
            die(1, "error: couldn't bind HTTP server socket, hostname: 127.0.0.1, port: " +
                       std::to_string(m_opts.port));
        m_http.listen_after_bind();
    }

private:
    static void send_json(httplib::Response& res, int status, const json& body) {
        res.status = status;
        res.set_content(dump(body), "application/json; charset=utf-8");
    }

    // The key is asked for on every path but the public ones.
    bool authorized(const httplib::Request& req) const {
        if (m_key.empty() || req.method == "OPTIONS") return true;
        const bool public_path = req.path == m_prefix + "/health" || req.path == m_prefix + "/v1/models";
        if (public_path && !get<bool>(m_control, "keyOnEveryPath", false)) return true;
        return req.get_header_value("Authorization") == "Bearer " + m_key;
    }

    bool loading() const {
        if (m_never_ready) return true;
        const auto load = std::chrono::milliseconds(get<long>(m_control, "loadMs", 200));
        return clock_type::now() - m_started < load;
    }

    void log_request(const httplib::Request& req) {
        const std::string path = get<std::string>(m_control, "requestLog", "");
        if (path.empty()) return;
        json line = {{"method", req.method}, {"path", req.path}, {"headers", json::object()},
                     {"body", req.body}};
        for (const auto& [name, value] : req.headers) line["headers"][name] = value;
        std::lock_guard<std::mutex> lock(m_log_mutex);
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << dump(line) << "\n";
    }

    std::string event_text(const json& payload) const {
        const bool crlf = get<bool>(m_control, "crlf", false);
        const std::string eol = crlf ? "\r\n" : "\n";
        std::string text;
        if (get<bool>(m_control, "multiLineData", false)) {
            std::istringstream lines(dump(payload, 2));
            std::string line;
            while (std::getline(lines, line)) text += "data: " + line + eol;
        } else {
            text = "data: " + dump(payload) + eol;
        }
        return text + eol;
    }

    std::string done_text() const {
        const std::string eol = get<bool>(m_control, "crlf", false) ? "\r\n" : "\n";
        return "data: [DONE]" + eol + eol;
    }

    json chunk(json choices) const {
        return json{{"choices", std::move(choices)},
                    {"created", 0},
                    {"id", "chatcmpl-standin0000000000000000000000000"},
                    {"model", m_opts.alias},
                    {"system_fingerprint", "stand-in"},
                    {"object", "chat.completion.chunk"}};
    }

    json delta(json d, json finish = nullptr) const {
        return chunk(json::array({json{{"finish_reason", std::move(finish)}, {"index", 0}, {"delta", std::move(d)}}}));
    }

    void chat(const httplib::Request& req, httplib::Response& res) {
        const json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded()) {
            send_json(res, 500, error_body(500, "[json.exception.parse_error.101] parse error", "server_error"));
            return;
        }
        if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) {
            send_json(res, 400, error_body(400, "'messages' is required", "invalid_request_error"));
            return;
        }
        const std::string mode = get<std::string>(m_control, "chat", "ok");
        const std::string message = get<std::string>(m_control, "errorMessage", "Errore simulato");
        if (mode == "http_404") return send_json(res, 404, error_body(404, message, "not_found_error"));
        if (mode == "http_503") return send_json(res, 503, error_body(503, message, "unavailable_error"));
        if (mode == "http_500_text") {
            res.status = 500;
            res.set_content(message, "text/plain; charset=utf-8");
            return;
        }

        std::string reply = "Risposta di prova";
        std::size_t prompt_bytes = 0;
        for (const auto& m : body["messages"]) {
            if (!m.is_object() || !m.contains("content") || !m["content"].is_string()) continue;
            const std::string& content = m["content"].get_ref<const std::string&>();
            prompt_bytes += content.size();
            if (m.value("role", "") == "user") reply = content;
        }
        reply = get<std::string>(m_control, "reply", reply);
        const auto delay = std::chrono::milliseconds(get<long>(m_control, "pieceDelayMs", 0));

        res.status = 200;
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, mode, message, reply, delay, prompt_bytes](std::size_t, httplib::DataSink& sink) {
                auto send = [&](const std::string& text) { return sink.write(text.data(), text.size()); };
                if (mode == "stall") {
                    while (sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    return false;
                }
                if (!send(event_text(delta(json{{"role", "assistant"}, {"content", nullptr}})))) return false;
                const auto pieces = pieces_of(reply);
                for (std::size_t i = 0; i < pieces.size(); ++i) {
                    if (delay.count() > 0) std::this_thread::sleep_for(delay);
                    if (!send(event_text(delta(json{{"content", pieces[i]}})))) return false;
                    if (mode == "stream_error") {
                        send(event_text(json{{"error", {{"code", 500}, {"message", message}, {"type", "server_error"}}}}));
                        sink.done();
                        return true;
                    }
                }
                if (mode == "stream_error") {
                    send(event_text(json{{"error", {{"code", 500}, {"message", message}, {"type", "server_error"}}}}));
                    sink.done();
                    return true;
                }
                if (!send(event_text(delta(json::object(), "stop")))) return false;
                const long n = static_cast<long>(pieces.size()) + 1;
                const long prompt = static_cast<long>(prompt_bytes / 4 + 1);
                json usage = chunk(json::array());
                usage["usage"] = {{"completion_tokens", n}, {"prompt_tokens", prompt}, {"total_tokens", n + prompt}};
                usage["timings"] = {{"prompt_n", prompt}, {"predicted_n", n}, {"predicted_per_second", 42.5}};
                if (!send(event_text(usage))) return false;
                send(done_text());
                sink.done();
                return true;
            });
    }

    json m_control;
    options m_opts;
    clock_type::time_point m_started;
    bool m_never_ready = false;
    std::string m_key;
    std::string m_prefix;
    httplib::Server m_http;
    std::mutex m_log_mutex;
};

[[noreturn]] void hang(int port) {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    reuse_address_only(sock);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(sock, 128) != 0)
        die(1, "error: couldn't bind HTTP server socket, hostname: 127.0.0.1, port: " + std::to_string(port));
    sleep_for_ever();
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGTERM, [](int) { std::_Exit(0); });
    std::signal(SIGPIPE, SIG_IGN);
    const options opts = parse_arguments(argc, argv);
    const json control = read_control();

    const std::string record = get<std::string>(control, "record", "");
    if (!record.empty()) write_record(record, argc, argv);
    write_output(control);
    open_model(opts.model);

    const std::string mode = get<std::string>(control, "mode", "serve");
    const int exit_code = get<int>(control, "exitCode", 1);
    if (mode == "exit") std::_Exit(exit_code);
    if (control.contains("exitAfterMs")) {
        const auto after = std::chrono::milliseconds(get<long>(control, "exitAfterMs", 0));
        std::thread([after, exit_code] {
            std::this_thread::sleep_for(after);
            std::_Exit(exit_code);
        }).detach();
    }
    if (mode == "idle") sleep_for_ever();
    if (mode == "hang") hang(opts.port);
    server s(control, opts);
    s.run(mode == "never_ready");
    return 0;
}
