#include "model/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

#include "model/download_writer.hpp"
#include "support/curl_handle.hpp"
#include "support/files.hpp"

namespace velt::model_manager {

namespace fs = std::filesystem;
using clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view k_cancelled = "Download annullato dall'utente";
constexpr std::string_view k_unexpected_response = "Risposta download inattesa";
constexpr std::string_view k_space_unknown = "Impossibile verificare lo spazio disponibile";
constexpr std::string_view k_unexpected_size = "Dimensione del download inattesa";
constexpr std::string_view k_over_limit = "Download oltre la dimensione massima consentita";
constexpr auto k_progress_interval = std::chrono::milliseconds(250);
// Only a bound: socket activity, libcurl's own timers and the stop callback end a wait sooner.
constexpr long k_poll_ms = 10000;
// Pieces of up to this size reach the write callback (libcurl's default is 16 KiB).
constexpr long k_receive_buffer = 256 * 1024;

using curl::easy_handle;
using curl::multi_handle;

// Keeps the easy handle inside the multi handle for one transfer.
class attached_transfer {
public:
    attached_transfer(CURLM* multi, CURL* easy) : m_multi(multi), m_easy(easy) {
        m_code = curl_multi_add_handle(multi, easy);
    }
    ~attached_transfer() {
        if (m_code == CURLM_OK) curl_multi_remove_handle(m_multi, m_easy);
    }
    attached_transfer(const attached_transfer&) = delete;
    attached_transfer& operator=(const attached_transfer&) = delete;
    CURLMcode code() const { return m_code; }

private:
    CURLM* m_multi;
    CURL* m_easy;
    CURLMcode m_code;
};

failure cancelled() { return fail(std::string(k_cancelled)); }

std::string stalled_text(long seconds) {
    return "Download interrotto: nessun dato ricevuto per " + std::to_string(seconds) + " secondi";
}

std::string incomplete_text(std::uint64_t count, std::uint64_t total) {
    return "Download incompleto: " + std::to_string(count) + "/" + std::to_string(total) + " byte";
}

// The state of one transfer, shared with the libcurl callbacks and, once the head has arrived,
// with the writer thread (`mark`, through `on_written`).
struct transfer {
    transfer(std::stop_token token_, const fs::path& models_dir_, const fs::path& partial_,
             const progress_sink& emit_, const model_catalogue_entry& entry_, const download_options& options_,
             CURL* easy_)
        : token(std::move(token_)), models_dir(models_dir_), partial(partial_), emit(emit_), entry(entry_),
          options(options_), easy(easy_) {}

    std::stop_token token;
    const fs::path& models_dir;
    const fs::path& partial;
    const progress_sink& emit;
    const model_catalogue_entry& entry;
    const download_options& options;
    CURL* easy;

    bool request_sent = false;  // the current request's connection is up: only a stall can time out
    std::optional<std::uint64_t> total;
    files::unique_fd file;
    std::uint64_t count = 0;  // bytes received
    clock::time_point mark;   // of the last "downloading" event; the writer's once it runs
    std::optional<failure> failed;  // set by a callback that stopped the transfer
    std::optional<body_writer> writer;  // last: joined before anything it uses goes
};

enum class head_kind { interim, redirect, failed_status, final_response };

// What a complete response head is: an interim one (1xx), a redirect that libcurl follows (any 3xx
// with a Location), a status of 400 or more (libcurl fails it with its own text), or the head of
// the final response.
head_kind classify_head(CURL* easy) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return head_kind::interim;
    if (code >= 400) return head_kind::failed_status;
    if (code < 300) return head_kind::final_response;
    curl_header* location = nullptr;
    if (curl_easy_header(easy, "Location", 0, CURLH_HEADER, -1, &location) != CURLHE_OK) {
        return head_kind::final_response;
    }
    return location->value[0] == '\0' ? head_kind::final_response : head_kind::redirect;
}

// Runs a step of a libcurl callback; an exception (a thread or a block that cannot be had) must
// not cross libcurl, so it ends the transfer as a failure.
template <class Step>
status guarded(Step step) {
    try {
        return step();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// The head of the final response is complete and no byte of its body has been read: status,
// announced length, free space, size, partial file, the first event and the writer.
status start_body(transfer& t) {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) return fail(std::string(k_unexpected_response));

    curl_off_t length = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) t.total = static_cast<std::uint64_t>(length);

    auto space = t.options.free_space ? t.options.free_space(t.models_dir) : available_space(t.models_dir);
    if (!space) return wrap(k_space_unknown, space.error());
    if (*space < k_free_space_threshold) return fail(insufficient_space_text(*space));
    if (t.total && *t.total > k_size_limit) return fail(std::string(k_unexpected_size));

    auto file = files::open(t.partial, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!file) return file.error();
    t.file = std::move(*file);
    t.mark = clock::now();
    emit_progress(t.emit, t.entry, download_phase::downloading, 0, t.total);
    t.writer.emplace(t.file.get(), [&t](std::uint64_t written) {
        auto now = clock::now();
        if (now - t.mark < k_progress_interval) return;
        emit_progress(t.emit, t.entry, download_phase::downloading, written, t.total);
        t.mark = now;
    });
    return {};
}

extern "C" std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<transfer*>(user);
    std::size_t bytes = size * count;
    std::string_view line(data, bytes);
    if (t.writer || (line != "\r\n" && line != "\n")) return bytes;
    switch (classify_head(t.easy)) {
        case head_kind::interim:
        case head_kind::failed_status: return bytes;
        case head_kind::redirect:
            t.request_sent = false;  // the next request may need a new connection
            return bytes;
        case head_kind::final_response: break;
    }
    status s = guarded([&t] { return start_body(t); });
    if (s) return bytes;
    t.failed = s.error();
    return 0;
}

extern "C" int on_request(void* user, char*, char*, int, int) {
    static_cast<transfer*>(user)->request_sent = true;
    return CURL_PREREQFUNC_OK;
}

status receive_piece(transfer& t, std::string_view piece) {
    if (t.token.stop_requested()) return cancelled();
    if (!t.writer) return fail(std::string(k_unexpected_response));  // a body without a final head
    if (auto s = t.writer->append(piece, t.token, cancelled()); !s) return s;
    t.count += piece.size();
    if (t.count > t.options.size_limit) return fail(std::string(k_over_limit));
    return {};
}

extern "C" std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<transfer*>(user);
    std::size_t bytes = size * count;
    status s = guarded([&] { return receive_piece(t, std::string_view(data, bytes)); });
    if (s) return bytes;
    t.failed = s.error();
    return CURL_WRITEFUNC_ERROR;
}

std::string client_error_text(CURLcode code, const char* detail) {
    if (detail[0] != '\0') return detail;
    return curl_easy_strerror(code);
}

failure setup_failure(CURLcode code) { return fail(curl_easy_strerror(code)); }

status configure(CURL* easy, transfer& t, char* error_buffer) {
    const std::pair<CURLoption, long> numbers[] = {
        {CURLOPT_NOSIGNAL, 1L},
        {CURLOPT_FOLLOWLOCATION, 1L},
        {CURLOPT_MAXREDIRS, k_max_redirects},
        {CURLOPT_CONNECTTIMEOUT, k_connect_timeout_seconds},
        {CURLOPT_FAILONERROR, 1L},
        {CURLOPT_SSL_VERIFYPEER, 1L},
        {CURLOPT_SSL_VERIFYHOST, 2L},
        {CURLOPT_BUFFERSIZE, k_receive_buffer},
        {CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L},  // a proxy's CONNECT reply is no response head
        {CURLOPT_LOW_SPEED_LIMIT, 1L},
        {CURLOPT_LOW_SPEED_TIME, t.options.stall_limit_seconds},
    };
    for (const auto& [option, value] : numbers) {
        if (CURLcode c = curl_easy_setopt(easy, option, value); c != CURLE_OK) return setup_failure(c);
    }
    const std::pair<CURLoption, const char*> texts[] = {
        {CURLOPT_URL, t.entry.download_url.c_str()},
        {CURLOPT_PROTOCOLS_STR, "https"},
        {CURLOPT_REDIR_PROTOCOLS_STR, "https"},
    };
    for (const auto& [option, value] : texts) {
        if (CURLcode c = curl_easy_setopt(easy, option, value); c != CURLE_OK) return setup_failure(c);
    }
    if (t.options.ca_file) {
        if (CURLcode c = curl_easy_setopt(easy, CURLOPT_CAINFO, t.options.ca_file->c_str()); c != CURLE_OK)
            return setup_failure(c);
    }
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_request);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
    return {};
}

// Drives the transfer until it ends or the token is cancelled; cancellation wins a tie. What
// arrived in one round goes to the writer before the next wait for the network.
result<CURLcode> run_transfer(CURLM* multi, CURL* easy, transfer& t) {
    const std::stop_token& token = t.token;
    attached_transfer attached(multi, easy);
    if (attached.code() != CURLM_OK) return fail(curl_multi_strerror(attached.code()));
    std::stop_callback wake(token, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
        if (token.stop_requested()) return cancelled();
        int running = 0;
        if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) return fail(curl_multi_strerror(mc));
        if (t.writer) {
            if (auto s = t.writer->hand_over(); !s) return s.error();
        }
        if (running == 0) break;
        if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, k_poll_ms, nullptr); mc != CURLM_OK)
            return fail(curl_multi_strerror(mc));
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) return message->data.result;
    }
    return fail(curl_easy_strerror(CURLE_RECV_ERROR));
}

// Steps after the body ended: the last writes, sync, length, digest, last cancellation check,
// rename.
status finish(transfer& t, const fs::path& model_file) {
    auto digest = t.writer->finish();
    if (!digest) return digest.error();
    if (auto s = files::sync_fd(t.file.get()); !s) return s;
    if (auto s = t.file.close(); !s) return s;
    if (t.total && t.count != *t.total) return fail(incomplete_text(t.count, *t.total));

    emit_progress(t.emit, t.entry, download_phase::verifying, t.count, t.total);
    if (*digest != t.entry.expected_sha256) return fail("Checksum SHA-256 non valido: " + *digest);
    if (t.token.stop_requested()) return cancelled();

    // One rename replaces an older model file: no moment without a model file.
    if (::rename(t.partial.c_str(), model_file.c_str()) != 0) return os_error(errno);
    emit_progress(t.emit, t.entry, download_phase::installed, t.count, t.total);
    return {};
}

}  // namespace

std::string insufficient_space_text(std::uint64_t available) {
    auto gib = [](std::uint64_t bytes) {
        char buffer[64];
        double value = static_cast<double>(bytes) / static_cast<double>(k_gib);
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
        return ec == std::errc() ? std::string(buffer, end) : std::string("?");
    };
    return "Spazio insufficiente: disponibili " + gib(available) + " GiB, richiesti almeno " +
           gib(k_free_space_threshold) + " GiB";
}

status download_model_file(std::stop_token token, const fs::path& models_dir, const fs::path& partial,
                           const progress_sink& emit, const fs::path& model_file,
                           const model_catalogue_entry& entry, const download_options& options) {
    easy_handle easy(curl_easy_init());
    multi_handle multi(curl_multi_init());
    if (!easy || !multi) return setup_failure(CURLE_FAILED_INIT);

    transfer t(token, models_dir, partial, emit, entry, options, easy.get());
    char error_buffer[CURL_ERROR_SIZE] = {};
    if (auto s = configure(easy.get(), t, error_buffer); !s) return s;

    auto code = run_transfer(multi.get(), easy.get(), t);
    if (!code) return code.error();
    if (t.failed) return *t.failed;

    // Once a request is under way no time limit applies but the low-speed one.
    if (*code == CURLE_OPERATION_TIMEDOUT && t.request_sent) return fail(stalled_text(options.stall_limit_seconds));
    // A body that ended before its announced length is judged by the length check of `finish`.
    bool short_body = *code == CURLE_PARTIAL_FILE && t.total && t.count < *t.total;
    if (*code != CURLE_OK && !short_body) return fail(client_error_text(*code, error_buffer));
    if (!t.writer) return fail(std::string(k_unexpected_response));  // ended without a final head
    return finish(t, model_file);
}

}  // namespace velt::model_manager
