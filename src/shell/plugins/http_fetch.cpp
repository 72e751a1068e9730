/*
 * Implements the loopback fetch commands on top of one libcurl multi handle that a single worker
 * thread drives. `fetch` parses and configures a transfer and gives it a rid; `fetch_send` hands
 * it to the worker through the op queue. The header and body callbacks then run on the worker:
 * they deliver the head, queue body bytes or pass them to a waiting reader, and pause the transfer
 * when the queue grows too large. `fetch_read_body` drains the queue and posts a resume op, and
 * `finish` settles any replies still pending when curl reports the transfer done. All transfer
 * state marked (lock) shares the manager's one mutex, and every reply is collected under it but
 * called only after it is released.
 */
#include "shell/plugins/http_fetch.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <set>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>

#include "shell/plugins/base64.hpp"
#include "support/curl_handle.hpp"
#include "support/files.hpp"

namespace velt::shell::plugins {

namespace {

// The queue size at which a transfer is paused, checked only while no reader is waiting.
constexpr std::size_t k_pause_above = 4 * 1024 * 1024;
// Cap on one reply from the queue; larger queues take several reads.
constexpr std::size_t k_largest_chunk = 1024 * 1024;  // per fetch_read_body reply
// Used for every rejection caused by cancel, shutdown or the destructor.
const char* const k_cancelled_text = "request cancelled";

// All argument errors of `fetch` share this prefix, followed by the specific reason.
failure bad_config(std::string_view reason) {
    return fail("invalid args `clientConfig` for command `fetch`: " + std::string(reason));
}

// Accepts only the token characters allowed for HTTP methods and header names (digits, letters and
// the listed symbols); an empty name is refused.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool is_header_value(std::string_view s) {
    // Refuses CR, LF and NUL, so a page value cannot end its header line and start another one;
    // the explicit length 3 keeps the NUL in the set.
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Leading blanks are spaces and tabs only; trailing CR and LF are stripped too, because curl hands
// header lines over with their line ending.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// The descriptors open in this process, from /proc/self/fd, without the listing's own one.
std::set<int> open_descriptors() {
    std::set<int> out;
    files::unique_dir dir(::opendir("/proc/self/fd"));
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir.get())) {
        // Skips the "." and ".." entries.
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        // The listing holds its own descriptor while it runs; it is excluded so it is never taken
        // for one the multi handle opened.
        if (fd != ::dirfd(dir.get())) out.insert(fd);
    }
    return out;
}

// libcurl 7.88 creates the multi handle's wake-up socket pair without close-on-exec; no option
// changes that, so the descriptors that appeared while the handle was made are marked afterwards.
// (Marking a descriptor another thread opened meanwhile is harmless: every descriptor of the
// application is meant to be close-on-exec.)
curl::multi_handle make_multi_handle() {
    std::set<int> before = open_descriptors();
    curl::multi_handle multi(curl_multi_init());
    for (int fd : open_descriptors()) {
        if (before.count(fd) > 0) continue;
        // Only descriptors that lack the flag are changed; a failed F_GETFD, such as a descriptor
        // already closed again, is left alone.
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    return multi;
}

// Installed as the socket-open callback, so every connection socket gets close-on-exec at creation
// rather than being marked afterwards.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}


}  // namespace

// One request. Fields marked (lock) are guarded by impl::mutex; the curl handle belongs to the
// worker once the transfer was started.
struct transfer {
    // 0 until `fetch` assigns a number under the lock; real rids start at 1.
    std::uint64_t rid = 0;
    std::mutex* mutex = nullptr;  // the manager's lock
    // The easy handle keeps pointers into `request_headers`, `connect_to`, `body` and
    // `error_buffer`, so these must live as long as the handle; a shared_ptr keeps the whole
    // transfer alive on both threads.
    curl::easy_handle easy;
    curl::header_list request_headers;
    curl::header_list connect_to;
    std::string body;
    // libcurl writes its detailed failure text here; `finish` prefers it over the generic text for
    // the code.
    char error_buffer[CURL_ERROR_SIZE] = {};

    // Filled by the header callback on the worker thread only.
    std::string status_text;
    json::value response_headers = json::value::array();

    bool sent = false;                                // (lock) fetch_send was called
    bool head_delivered = false;                      // (lock)
    bool closed = false;                              // (lock) cancelled or freed
    bool finished = false;                            // (lock) the transfer ended
    std::optional<std::string> failure_text;          // (lock) why it ended, when it failed
    std::optional<fetch_manager::reply> send_reply;   // (lock)
    std::deque<fetch_manager::reply> readers;         // (lock)
    std::string queued;                               // (lock) received, not yet read
    bool paused = false;                              // (lock)
};

namespace {

// The response head as fetch_send answers it. Worker thread only (reads the curl handle).
json::value head_of(transfer& t) {
    // Both values are read from the handle after the head has arrived; a missing effective URL
    // becomes an empty string.
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
    return json::value{
        {"status", status},
        {"statusText", t.status_text},
        {"url", effective ? std::string(effective) : std::string()},
        {"headers", t.response_headers},
        {"rid", t.rid},
    };
}

size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<transfer*>(self);
    std::string_view line(data, size * count);
    // Example: "HTTP/1.1 200 OK\r\n" gives rest "200 OK\r\n" and status text "OK". A line without
    // a space makes find return npos, and npos + 1 wraps to 0, so rest is the whole line and the
    // status text comes out empty.
    if (line.starts_with("HTTP/")) {
        // A new status line (also after an interim 1xx response): start the head afresh.
        t->response_headers = json::value::array();
        std::string_view rest = line.substr(std::min(line.size(), line.find(' ') + 1));
        std::size_t space = rest.find(' ');
        t->status_text = space == std::string_view::npos ? std::string() : std::string(trim_ows(rest.substr(space + 1)));
        return line.size();
    }
    // The blank line ends a head. Only a final head (or 101) answers `fetch_send`; a 100 Continue
    // head is dropped, and the next status line clears its headers.
    if (trim_ows(line).empty()) {
        long status = 0;
        curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 && status != 101) return line.size();  // interim response
        json::value head = head_of(*t);
        std::optional<fetch_manager::reply> r;
        {
            std::lock_guard lock(*t->mutex);
            // Returning fewer bytes than given makes curl abort the transfer of a cancelled
            // request.
            if (t->closed) return 0;
            t->head_delivered = true;
            // The reply is taken out under the lock and called after it is released; a second
            // final head finds `send_reply` empty and answers nobody.
            r = std::move(t->send_reply);
            t->send_reply.reset();
        }
        if (r) (*r)(std::move(head));
        return line.size();
    }
    std::size_t colon = line.find(':');
    // A line without a colon is ignored and never reaches the reply.
    if (colon != std::string_view::npos) {
        t->response_headers.push_back(json::value::array(
            {std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))}));
    }
    return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<transfer*>(self);
    std::size_t n = size * count;
    std::optional<fetch_manager::reply> reader;
    {
        std::lock_guard lock(*t->mutex);
        // A cancelled transfer is aborted here too, so no body data is kept after cancel.
        if (t->closed) return 0;  // aborts the transfer
        // Pauses only when no reader is waiting and the queue is at or above 4 MiB. Returning the
        // pause value makes curl keep this chunk and deliver it again after `CURLPAUSE_CONT`, so
        // nothing is appended now and `paused` tells `fetch_read_body` to post a resume.
        if (t->readers.empty() && t->queued.size() >= k_pause_above) {
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // A waiting reader exists only while the queue is empty, so sending this chunk straight to
        // it keeps the byte order.
        if (!t->readers.empty()) {
            reader = std::move(t->readers.front());
            t->readers.pop_front();
        } else {
            t->queued.append(data, n);
        }
    }
    if (reader) (*reader)(json::value{{"done", false}, {"chunk", to_base64(std::string_view(data, n))}});
    return n;
}

}  // namespace

struct fetch_manager::impl {
    // start adds a transfer to the multi handle, remove takes a cancelled one out, resume
    // continues a paused one; only the worker touches the multi handle for these.
    enum class op_kind { start, remove, resume };
    struct op {
        op_kind kind;
        std::shared_ptr<transfer> t;
    };
    using call = std::function<void()>;

    // The one lock for the manager and all its transfers; each transfer points at it.
    std::mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<transfer>> transfers;  // (lock) open rids
    std::uint64_t next_rid = 1;                                    // (lock)
    // The queue is drained by the worker in the order ops were posted, so a cancel's remove always
    // follows that transfer's start.
    std::deque<op> ops;                                            // (lock) for the worker
    bool stopping = false;                                         // (lock)
    curl::multi_handle multi;
    std::thread worker;
    // Read by `fetch` without the lock, so it may only be replaced before requests are made.
    authorization_source credentials;  // set before the first request, read without the lock

    explicit impl(authorization_source source);
    ~impl();
    void post(op o);
    void run();
    void start(const std::shared_ptr<transfer>& t, std::map<CURL*, std::shared_ptr<transfer>>& active);
    void finish(CURL* easy, CURLcode code, std::map<CURL*, std::shared_ptr<transfer>>& active);
    std::vector<call> close_locked(transfer& t, const std::string& why);

};

fetch_manager::impl::impl(authorization_source source) : credentials(std::move(source)) {
    // The global init has to come before any handle is created, and the worker is started last
    // because `run` uses the multi handle at once.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi = make_multi_handle();
    worker = std::thread([this] { run(); });
}

fetch_manager::impl::~impl() {
    // Every transfer is closed under the lock and its rejections collected; they run only after
    // the worker is joined and the lock is released.
    std::vector<call> calls;
    {
        std::lock_guard lock(mutex);
        stopping = true;
        for (auto& [rid, t] : transfers) {
            auto more = close_locked(*t, k_cancelled_text);
            calls.insert(calls.end(), more.begin(), more.end());
        }
        transfers.clear();
    }
    // Interrupts the worker's poll so it sees `stopping` without waiting for the one-second
    // timeout.
    curl_multi_wakeup(multi.get());
    worker.join();
    for (auto& c : calls) c();
    // The multi handle goes before `curl_global_cleanup`; the worker has already removed its easy
    // handles from it.
    multi.reset();  // before the global clean-up
    curl_global_cleanup();
}

void fetch_manager::impl::post(op o) {
    {
        std::lock_guard lock(mutex);
        ops.push_back(std::move(o));
    }
    // The wake-up comes after the lock is released and makes the poll return, so the op is handled
    // without waiting up to a second.
    curl_multi_wakeup(multi.get());
}

// Marks a transfer closed and collects the rejections of its pending replies. Caller holds the lock.
std::vector<fetch_manager::impl::call> fetch_manager::impl::close_locked(transfer& t, const std::string& why) {
    std::vector<call> calls;
    // Setting `closed` is what makes the callbacks abort the transfer and `finish` ignore it. The
    // returned calls must be run by the caller once the lock is released, because replies are
    // never called under the lock.
    t.closed = true;
    if (t.send_reply) {
        calls.push_back([r = std::move(*t.send_reply), why] { r(fail(why)); });
        t.send_reply.reset();
    }
    while (!t.readers.empty()) {
        calls.push_back([r = std::move(t.readers.front()), why] { r(fail(why)); });
        t.readers.pop_front();
    }
    // Queued body bytes are dropped, since no read can reach this transfer any more.
    t.queued.clear();
    return calls;
}

void fetch_manager::impl::run() {
    // The worker's own map from easy handle to transfer; it holds a reference to each transfer in
    // the multi handle and is never locked.
    std::map<CURL*, std::shared_ptr<transfer>> active;
    for (;;) {
        std::deque<op> todo;
        {
            std::lock_guard lock(mutex);
            if (stopping) break;
            // Ops are taken in one swap under the lock and handled outside it, so callers can post
            // while curl works.
            todo.swap(ops);
        }
        for (auto& o : todo) {
            CURL* easy = o.t->easy.get();
            switch (o.kind) {
                case op_kind::start: start(o.t, active); break;
                case op_kind::remove:
                    // A remove for a transfer that was never added, because cancel came before its
                    // start, finds nothing and does nothing.
                    if (active.erase(easy) > 0) curl_multi_remove_handle(multi.get(), easy);
                    break;
                case op_kind::resume:
                    // Unpausing runs on the worker; curl may call `on_body` again from inside this
                    // call, which takes the lock itself.
                    if (active.count(easy) > 0) curl_easy_pause(easy, CURLPAUSE_CONT);
                    break;
            }
        }
        int running = 0;
        // Runs all ready transfers; the header and body callbacks run inside this call.
        curl_multi_perform(multi.get(), &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
            if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result, active);
        }
        // Waits for socket activity, a wake-up from `post` or the destructor, or at most 1000 ms.
        curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    // On shutdown, transfers still in flight are removed from the multi handle before it is freed.
    for (auto& [easy, t] : active) curl_multi_remove_handle(multi.get(), easy);
}

void fetch_manager::impl::start(const std::shared_ptr<transfer>& t, std::map<CURL*, std::shared_ptr<transfer>>& active) {
    {
        std::lock_guard lock(mutex);
        // A transfer cancelled between `fetch_send` and this op is never added to the multi
        // handle.
        if (t->closed) return;
    }
    active.emplace(t->easy.get(), t);
    curl_multi_add_handle(multi.get(), t->easy.get());
}


void fetch_manager::impl::finish(CURL* easy, CURLcode code, std::map<CURL*, std::shared_ptr<transfer>>& active) {
    auto found = active.find(easy);
    // A handle not in `active` is ignored, for example one already removed by a remove op.
    if (found == active.end()) return;
    std::shared_ptr<transfer> t = found->second;
    active.erase(found);
    curl_multi_remove_handle(multi.get(), easy);

    std::optional<std::string> why;
    // The head is read only on success, and only on this thread, which owns the handle; it answers
    // a `fetch_send` that no blank header line has answered yet.
    if (code != CURLE_OK) why = t->error_buffer[0] != '\0' ? std::string(t->error_buffer) : curl_easy_strerror(code);
    std::optional<json::value> head;
    if (!why) head = head_of(*t);  // only touched by this thread
    std::vector<call> calls;
    {
        std::lock_guard lock(mutex);
        // A transfer cancelled meanwhile has had its replies rejected already and its rid freed.
        if (t->closed) return;
        t->finished = true;
        t->failure_text = why;
        if (t->send_reply) {
            auto r = std::move(*t->send_reply);
            t->send_reply.reset();
            // A failure before the head frees the rid at once, because the failure has been
            // reported. On success the rid stays open for the body reads.
            if (why) {
                calls.push_back([r, w = *why] { r(fail(w)); });
                transfers.erase(t->rid);
                t->closed = true;
            } else {
                t->head_delivered = true;
                calls.push_back([r, h = std::move(*head)] { r(h); });
            }
        }
        // Readers wait only while nothing is queued: the body is complete or broken now.
        while (!t->readers.empty()) {
            auto r = std::move(t->readers.front());
            t->readers.pop_front();
            if (why) calls.push_back([r, w = *why] { r(fail(w)); });
            else calls.push_back([r] { r(json::value{{"done", true}}); });
            transfers.erase(t->rid);
            t->closed = true;
        }
    }
    for (auto& c : calls) c();
}

fetch_manager::fetch_manager(authorization_source credentials)
    : m_impl(std::make_unique<impl>(std::move(credentials))) {}
fetch_manager::~fetch_manager() = default;

namespace {

struct parsed_request {
    std::string method;
    std::string url;
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> data;
};

result<parsed_request> parse_client_config(const json::value& args) {
    // Each check returns the first problem it finds, with the `clientConfig` prefix; URL refusals
    // come from `check_url` without it.
    if (!args.is_object()) return bad_config("args must be an object");
    auto config = args.find("clientConfig");
    if (config == args.end() || !config->is_object()) return bad_config("key `clientConfig` must be an object");
    parsed_request out;
    auto method = json::get_optional_string(*config, "method");
    if (!method) return bad_config(method.message());
    // A missing method means GET; the method is then checked as a token, so "get" passes unchanged
    // but "GE T" is refused.
    out.method = method->value_or("GET");
    if (!is_token(out.method)) return bad_config("invalid method");
    auto url = json::get_string(*config, "url");
    if (!url) return bad_config(url.message());
    auto checked = check_url(*url);
    if (!checked) return checked.error();
    out.url = std::move(checked->url);
    out.port = checked->port;
    auto headers = config->find("headers");
    // Both a missing key and null mean no headers.
    if (headers != config->end() && !headers->is_null()) {
        if (!headers->is_array()) return bad_config("key `headers` must be an array");
        for (const auto& h : *headers) {
            if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string()) {
                return bad_config("a header must be a [name, value] pair of texts");
            }
            auto name = h[0].get<std::string>();
            auto value = h[1].get<std::string>();
            if (!is_token(name) || !is_header_value(value)) return bad_config("invalid header `" + name + "`");
            out.headers.emplace_back(std::move(name), std::move(value));
        }
    }
    auto data = json::get_optional_string(*config, "data");
    if (!data) return bad_config(data.message());
    // Absent data and an empty text differ: "" still sends a zero-length body.
    out.data = std::move(*data);
    return out;
}

bool is_authorization(std::string_view name) {
    constexpr std::string_view wanted = "authorization";
    // Compares case-insensitively against the lower-case name, so "AUTHORIZATION" and
    // "Authorization" both match.
    return name.size() == wanted.size() &&
           std::equal(name.begin(), name.end(), wanted.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

result<curl::header_list> make_list(const std::vector<std::string>& lines) {
    curl::header_list list;
    for (const auto& line : lines) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        // On failure curl leaves the old list untouched, and it is still owned by `list`.
        if (!next) return fail("out of memory");  // the list so far is freed by its owner
        (void)list.release();
        list.reset(next);
    }
    return list;
}

// `authorization`: the shell's credential for this request, which replaces the page's own.
status configure(transfer& t, parsed_request& request, const std::optional<std::string>& authorization) {
    CURL* h = t.easy.get();
    // The body is copied into the transfer because curl keeps only a pointer to the post data.
    t.body = request.data.value_or("");
    // No "Expect: 100-continue" wait on larger bodies.
    std::vector<std::string> lines{"Expect:"};
    for (const auto& [name, value] : request.headers)
        if (!authorization || !is_authorization(name)) lines.push_back(name + ": " + value);
    if (authorization) lines.push_back("Authorization: " + *authorization);
    auto list = make_list(lines);
    if (!list) return list.error();
    t.request_headers = std::move(*list);
    if (authorization) {
        // Any host and port of this request: 127.0.0.1 on the request's port. A connection made
        // this way is never shared with requests that connect by name.
        auto pinned = make_list({"::127.0.0.1:" + std::to_string(request.port)});
        if (!pinned) return pinned.error();
        t.connect_to = std::move(*pinned);
    }

    // Only http is allowed, redirects are not followed, proxies are off through both an empty
    // proxy and "*" in the no-proxy list, and signals are off because the transfer runs on a
    // worker thread.
    bool ok = curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.request_headers.get()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_CONNECT_TO, t.connect_to.get()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.error_buffer) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_cloexec_socket) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEDATA, &t) == CURLE_OK;
    // Example: PUT with data sets the post fields and then the custom method PUT; POST with data
    // keeps curl's own POST; HEAD without data uses NOBODY so curl waits for no body; DELETE
    // without data is sent as a custom method with no body.
    if (ok && request.data) {
        ok = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size())) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_POSTFIELDS, t.body.data()) == CURLE_OK;
        if (ok && request.method != "POST") ok = curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
    } else if (ok && request.method == "HEAD") {
        ok = curl_easy_setopt(h, CURLOPT_NOBODY, 1L) == CURLE_OK;
    } else if (ok && request.method != "GET") {
        ok = curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
    }
    if (!ok) return fail("cannot configure the request");
    return {};
}

result<std::uint64_t> rid_argument(const json::value& args, std::string_view command) {
    // A non-object argument and a missing or invalid rid both give "invalid args `rid` for command
    // `...`: ..." with the reason.
    auto rid = args.is_object() ? json::get_u64(args, "rid") : result<std::uint64_t>(fail("args must be an object"));
    if (!rid) return fail("invalid args `rid` for command `" + std::string(command) + "`: " + rid.message());
    return rid;
}

failure unknown_rid(std::uint64_t rid) { return fail("unknown request id: " + std::to_string(rid)); }

}  // namespace

result<json::value> fetch_manager::fetch(const json::value& args) {
    auto request = parse_client_config(args);
    if (!request) return request.error();
    auto t = std::make_shared<transfer>();
    t->mutex = &m_impl->mutex;
    // The handle is made and configured before the lock is taken, so slow set-up never blocks the
    // worker.
    t->easy.reset(curl_easy_init());
    if (!t->easy) return fail("cannot create the request");
    std::optional<std::string> authorization;
    // The credential is asked for outside the lock, with the port `check_url` derived; it is 80
    // when the URL names no port.
    if (m_impl->credentials) authorization = m_impl->credentials(request->port);
    if (auto s = configure(*t, *request, authorization); !s) return s.error();
    std::lock_guard lock(m_impl->mutex);
    // A manager being destroyed gives out no new rid.
    if (m_impl->stopping) return fail(k_cancelled_text);
    t->rid = m_impl->next_rid++;
    m_impl->transfers.emplace(t->rid, t);
    // Nothing is posted to the worker yet, so no connection is made until `fetch_send`.
    return json::value(t->rid);
}

void fetch_manager::fetch_send(const json::value& args, reply done) {
    auto rid = rid_argument(args, "fetch_send");
    if (!rid) return done(rid.error());
    std::shared_ptr<transfer> t;
    std::optional<failure> refused;
    {
        std::lock_guard lock(m_impl->mutex);
        auto it = m_impl->transfers.find(*rid);
        if (it == m_impl->transfers.end()) {
            refused = unknown_rid(*rid);
        } else if (it->second->sent) {
            refused = fail("request already sent");
        } else {
            t = it->second;
            t->sent = true;
            t->send_reply = std::move(done);
        }
    }
    // Refusals are answered on the calling thread, after the lock is released.
    if (refused) return done(std::move(*refused));
    m_impl->post({impl::op_kind::start, t});
}

void fetch_manager::fetch_read_body(const json::value& args, reply done) {
    auto rid = rid_argument(args, "fetch_read_body");
    if (!rid) return done(rid.error());
    std::optional<result<json::value>> answer;
    bool resume = false;
    std::shared_ptr<transfer> t;
    {
        std::lock_guard lock(m_impl->mutex);
        auto it = m_impl->transfers.find(*rid);
        if (it == m_impl->transfers.end()) {
            answer = result<json::value>(unknown_rid(*rid));
        } else if (!it->second->head_delivered) {
            answer = result<json::value>(fail("request not sent"));
        } else {
            t = it->second;
            if (!t->queued.empty()) {
                std::size_t n = std::min(t->queued.size(), k_largest_chunk);
                answer = json::value{{"done", false}, {"chunk", to_base64(std::string_view(t->queued).substr(0, n))}};
                t->queued.erase(0, n);
                // Example: a paused queue of 4 MiB + 16 KiB is cut to 3 MiB + 16 KiB by a 1 MiB
                // read, which is below 4 MiB, so the transfer is resumed.
                resume = t->paused && t->queued.size() < k_pause_above;
                if (resume) t->paused = false;
            } else if (t->finished) {
                if (t->failure_text) answer = result<json::value>(fail(*t->failure_text));
                else answer = json::value{{"done", true}};
                t->closed = true;
                m_impl->transfers.erase(it);
            } else {
                // No data yet and not finished: the reply waits for `on_body` or `finish`, and
                // only one queued reader is answered per chunk.
                t->readers.push_back(std::move(done));
            }
        }
    }
    if (resume) m_impl->post({impl::op_kind::resume, t});
    if (answer) done(std::move(*answer));
}

result<json::value> fetch_manager::fetch_cancel(const json::value& args) {
    auto rid = rid_argument(args, "fetch_cancel");
    if (!rid) return rid.error();
    std::vector<impl::call> calls;
    std::shared_ptr<transfer> t;
    {
        std::lock_guard lock(m_impl->mutex);
        auto it = m_impl->transfers.find(*rid);
        // Cancelling an unknown or already freed rid is a no-op that still answers null.
        if (it == m_impl->transfers.end()) return json::value(nullptr);
        t = it->second;
        m_impl->transfers.erase(it);
        calls = m_impl->close_locked(*t, k_cancelled_text);
    }
    // The rid is freed and its replies rejected at once; the worker removes the handle later, and
    // the callbacks abort it in the meantime because it is closed.
    m_impl->post({impl::op_kind::remove, t});
    for (auto& c : calls) c();
    return json::value(nullptr);
}

result<json::value> fetch_manager::fetch_cancel_body(const json::value& args) {
    auto rid = rid_argument(args, "fetch_cancel_body");
    if (!rid) return rid.error();
    // The call is rebuilt from the rid alone, so only `fetch_cancel` does the cancelling.
    return fetch_cancel(json::value{{"rid", *rid}});
}

void fetch_manager::set_authorization_source(authorization_source credentials) {
    // Assigned without the lock; `fetch` reads it unguarded.
    m_impl->credentials = std::move(credentials);
}

void fetch_manager::cancel_all() {
    std::vector<std::uint64_t> rids;
    {
        std::lock_guard lock(m_impl->mutex);
        // The rids are copied first because `fetch_cancel` takes the lock itself; a rid freed
        // between the copy and its cancel is a no-op.
        for (const auto& [rid, t] : m_impl->transfers) rids.push_back(rid);
    }
    for (auto rid : rids) (void)fetch_cancel(json::value{{"rid", rid}});
}

}  // namespace velt::shell::plugins
