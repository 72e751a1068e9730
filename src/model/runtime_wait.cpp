// The readiness wait: polls the owned server until /health answers 2xx and /v1/models reports the
// alias this application gave it. It only observes; the process state is never written here.

#include <memory>
#include <thread>

#include <curl/curl.h>

#include "model/runtime.hpp"
#include "support/curl_handle.hpp"
#include "support/text.hpp"

namespace velt::model_runtime {

namespace {

// One entry of the status phrase table searched by http_status_text.
struct reason {
    long code;
    const char* phrase;
};

constexpr reason k_reasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// status stays 0 until CURLINFO_RESPONSE_CODE fills it.
struct response {
    long status = 0;
    std::string body;
};

// One libcurl handle for the whole wait: loopback only, plain HTTP, no proxy whatever the
// environment says, no redirects, the two time-outs on every request, the owned server's key.
class probe_client {
public:
    // Built on the heap and handed out by unique_ptr because the handle keeps the address of
    // m_error, so the object must not move. The handle is wrapped right after curl_easy_init, so
    // it is freed on every later path.
    static result<std::unique_ptr<probe_client>> make(const readiness_timing& timing) {
        CURL* handle = curl_easy_init();
        if (!handle) return fail("impossibile creare il client HTTP");
        auto client = std::unique_ptr<probe_client>(new probe_client(handle));
        // libcurl then uses no signals to enforce time-outs, which matters for a handle used off
        // the main thread.
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        // An empty proxy string turns proxies off even when http_proxy or similar variables are
        // set.
        curl_easy_setopt(handle, CURLOPT_PROXY, "");
        // Only http URLs are accepted.
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(timing.connect_timeout.count()));
        // Covers the whole transfer, including the connection; 5000 ms by default.
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timing.request_timeout.count()));
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, client->m_error);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &probe_client::write);
        return client;
    }

    // Sends "Authorization: Bearer <key>" with every request from now on.
    status authorize(std::string_view key) {
        // If the append fails, the previous header list stays in place.
        curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + std::string(key)).c_str());
        if (!headers) return fail("impossibile creare il client HTTP");
        m_headers.reset(headers);
        curl_easy_setopt(m_handle.get(), CURLOPT_HTTPHEADER, m_headers.get());
        return {};
    }
    // Copying is deleted because the handle holds the addresses of this object's error buffer and
    // header list.
    probe_client(const probe_client&) = delete;
    probe_client& operator=(const probe_client&) = delete;

    // GET `url` and read the whole body; fails with the client's text when no response arrived.
    result<response> get(const std::string& url) {
        response r;
        // Cleared before each request so an earlier failure's text is never reported again.
        m_error[0] = '\0';
        curl_easy_setopt(m_handle.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_handle.get(), CURLOPT_HTTPGET, 1L);
        // The body goes into this call's own response, and write appends each chunk to it.
        curl_easy_setopt(m_handle.get(), CURLOPT_WRITEDATA, &r.body);
        const CURLcode rc = curl_easy_perform(m_handle.get());
        // The error buffer's detail is preferred; when it is empty, the generic text for the code
        // is used.
        if (rc != CURLE_OK) return fail(m_error[0] ? std::string(m_error) : curl_easy_strerror(rc));
        // An HTTP error status still counts as a response; the caller judges the status.
        curl_easy_getinfo(m_handle.get(), CURLINFO_RESPONSE_CODE, &r.status);
        return r;
    }

private:
    explicit probe_client(CURL* handle) : m_handle(handle) {}  // owns `handle` from here

    // Returning fewer bytes than were received would make libcurl abort the transfer.
    static std::size_t write(char* data, std::size_t size, std::size_t count, void* target) {
        static_cast<std::string*>(target)->append(data, size * count);
        return size * count;
    }

    curl::header_list m_headers;  // declared first: the handle that uses it is freed before it
    curl::easy_handle m_handle;
    char m_error[CURL_ERROR_SIZE] = {};
};

bool successful(long status) { return status >= 200 && status <= 299; }

// The trimmed `id` of the first entry of `data`, when there is a usable one.
std::optional<std::string> served_model_id(const std::string& body) {
    // With no parser callback and exceptions off, invalid JSON gives a discarded value instead of
    // throwing.
    const json::value parsed = json::value::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    const auto data = parsed.find("data");
    if (data == parsed.end() || !data->is_array() || data->empty()) return std::nullopt;
    const json::value& first = (*data)[0];
    if (!first.is_object()) return std::nullopt;
    const auto id = first.find("id");
    if (id == first.end() || !id->is_string()) return std::nullopt;
    // Example: an id " velt-knowledge-1 " yields "velt-knowledge-1", and an id of spaces only
    // yields nothing.
    const std::string_view trimmed = text::trim_white_space(id->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The recorded last_error, else `otherwise`.
failure ended(managed_runtime& runtime, std::string_view otherwise) {
    // Takes the lock only for this read; last_error holds the reason the monitor recorded when the
    // process ended.
    auto state = runtime.lock();
    return fail(state->last_error ? *state->last_error : std::string(otherwise));
}

}  // namespace

// A linear search of the table. Example: 404 gives "404 Not Found" and 599 gives "599 <unknown
// status code>".
std::string http_status_text(long code) {
    for (const auto& r : k_reasons)
        if (r.code == code) return std::to_string(code) + " " + r.phrase;
    return std::to_string(code) + " <unknown status code>";
}

json::value to_json(const runtime_readiness& readiness) {
    json::value v = json::value::object();
    v["status"] = status_name(managed_runtime_status::ready);
    v["endpoint"] = k_endpoint;
    v["modelId"] = readiness.model_id;
    return v;
}

result<json::value> wait_managed_runtime_ready(managed_runtime& runtime, const readiness_timing& timing) {
    // The client is made before the state is read, so a failure here leaves nothing behind.
    auto client = probe_client::make(timing);
    if (!client) return client.error();

    std::uint32_t pid;
    std::string alias;
    std::string key;
    {
        // Pid, alias and key are copied in one short locked section, and the probes then run
        // without the lock.
        auto state = runtime.lock();
        if (!state->child)
            return fail(state->last_error ? *state->last_error
                                          : "Il processo llama-server non è in esecuzione");
        pid = state->child->pid();
        // By the state's invariants alias and key are present whenever child is; the empty
        // fallback only covers their absence.
        alias = state->alias.value_or("");
        key = state->api_key.value_or("");
    }
    // The server's public paths answer without the key; a server that asks for it gets it.
    if (!key.empty())
        if (auto authorized = (*client)->authorize(key); !authorized) return authorized.error();

    const std::string base(k_endpoint);
    // steady_clock, so a change of the wall clock neither shortens nor extends the bound.
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        // Checked every round against the copied pid and alias: a process that ended or was
        // replaced ends the wait with the recorded reason when there is one.
        if (!running_process_matches(runtime, pid, alias))
            return ended(runtime, "Il processo gestito è terminato o cambiato");

        // The latest round's reason, which becomes the text of the timeout failure.
        std::string message;
        // /v1/models is asked only after /health answers with a 2xx status.
        auto health = (*client)->get(base + "/health");
        if (!health) {
            message = "Server non ancora raggiungibile: " + health.message();
        } else if (!successful(health->status)) {
            message = "Modello in caricamento: HTTP " + http_status_text(health->status);
        } else {
            auto models = (*client)->get(base + "/v1/models");
            if (!models) {
                message = "API modelli non disponibile: " + models.message();
            } else if (!successful(models->status)) {
                message = "API modelli: HTTP " + http_status_text(models->status);
            } else if (auto id = served_model_id(models->body); !id) {
                message = "Nessun modello valido in /v1/models";
            } else if (*id != alias) {
                return fail("Il server HTTP non corrisponde al runtime gestito");
            } else if (!running_process_matches(runtime, pid, alias)) {
                return fail("Runtime cambiato durante la verifica");
            } else {
                return to_json(runtime_readiness{*id});
            }
        }

        // The bound is checked after each round, before the pause, so the wait can overrun it by
        // one pause and one round. With the defaults, a check at 179.9 s passes, the pause takes
        // 0.8 s and two probes take up to 5 s each, so the failure can come near 190.7 s.
        if (std::chrono::steady_clock::now() - started >= timing.bound)
            return fail("Timeout caricamento modello: " + message);
        // Waits between rounds so a loading server is not polled continuously.
        std::this_thread::sleep_for(timing.pause);
    }
}

}  // namespace velt::model_runtime
