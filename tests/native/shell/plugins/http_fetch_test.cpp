// The page's HTTP manager against loopback test servers (cpp-httplib on 127.0.0.1, any port).
#include "shell/plugins/http_fetch.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <mutex>
#include <set>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

#include <httplib.h>

#include "fetch_calls.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

namespace velt::shell::plugins {
namespace {

using namespace std::chrono_literals;
using namespace velt::test::fetch_calls;
// 20 MiB whose bytes depend on their offset, so a lost, doubled or reordered piece shows.
std::string big_body() {
    std::string body(20 * 1024 * 1024, '\0');
    // The i*7 term alone repeats every 26 bytes, so a piece displaced by a multiple of 26 would
    // still match. The i/4093 term shifts the pattern by one letter after each 4093 bytes. For
    // example, byte 0 is 'a' and byte 1 is 'h'.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    return body;
}

// Runs a cpp-httplib server on a free loopback port in its own thread. m and cv guard the flags
// through which tests watch and release the /slow and /stream handlers, and requests counts each
// request received.
struct test_server {
    httplib::Server svr;
    int port = 0;
    std::thread thread;

    std::mutex m;
    std::condition_variable cv;
    // stream_released is set when the stream's releaser runs. stream_completed records the success
    // flag that the releaser is called with.
    bool stream_released = false;
    bool stream_completed = false;
    // slow_released lets /slow reply, and slow_waiting shows that a request has reached that
    // handler.
    bool slow_released = false;
    bool slow_waiting = false;
    int requests = 0;

    test_server() {
        // Counted before the handler runs: the logger would run after the reply is on its way.
        svr.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
            std::lock_guard lock(m);
            ++requests;
            // Returning Unhandled lets the counted request go on to its route.
            return httplib::Server::HandlerResponse::Unhandled;
        });
        svr.Get("/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
        auto echo = [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Echo", "1");
            res.set_content(req.method + "|" + req.get_header_value("X-Test") + "|" + req.body, "text/plain");
        };
        svr.Post("/echo", echo);
        // Every Authorization header the request carried, in order.
        svr.Get("/auth", [](const httplib::Request& req, httplib::Response& res) {
            std::string seen;
            for (std::size_t i = 0; i < req.get_header_value_count("Authorization"); ++i)
                seen += (i ? "|" : "") + req.get_header_value("Authorization", i);
            res.set_content(seen.empty() ? "<none>" : seen, "text/plain");
        });
        svr.Put("/echo", echo);
        // The test expects this to answer 302 with Location /health.
        svr.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/health"); });
        svr.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        svr.Get("/big", [](const httplib::Request&, httplib::Response& res) { res.set_content(big_body(), "text/plain"); });
        svr.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(m);
            slow_waiting = true;
            // The wait lasts at most 60 seconds, and the destructor sets slow_released, so the
            // server can always stop even if a test never releases /slow.
            cv.wait_for(lock, 60s, [&] { return slow_released; });
            res.set_content("late", "text/plain");
        });
        svr.Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "text/event-stream",
                [](std::size_t offset, httplib::DataSink& sink) {
                    // The provider is called again with the total bytes sent so far as its offset.
                    // The 20 ms pause keeps the stream slow enough to cancel mid-flight. Returning
                    // sink.write's result ends the stream once writing fails.
                    std::this_thread::sleep_for(20ms);
                    std::string piece = "tick " + std::to_string(offset) + "\n";
                    return sink.write(piece.data(), piece.size());
                },
                [this](bool success) {
                    std::lock_guard lock(m);
                    stream_released = true;
                    stream_completed = success;
                    cv.notify_all();
                });
        });
        // The loop after the thread starts waits until listening has begun, so no test request is
        // sent too early.
        port = svr.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { svr.listen_after_bind(); });
        while (!svr.is_running()) std::this_thread::sleep_for(1ms);
    }
    // slow_released is set under the lock and waiters are woken before stop. Otherwise a /slow
    // handler blocked in wait_for would hold up stop and join.
    ~test_server() {
        {
            std::lock_guard lock(m);
            slow_released = true;
        }
        cv.notify_all();
        svr.stop();
        thread.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    int request_count() {
        // The lock is needed because handler threads increment requests.
        std::lock_guard lock(m);
        return requests;
    }
};

// Scans the head's headers, an array of [name, value] pairs, for an exact-case name. It returns
// "<absent>" when none matches, so a missing header shows in the failure message instead of
// throwing.
std::string header(const json::value& head, const std::string& name) {
    for (const auto& h : head["headers"]) {
        if (h[0] == name) return h[1].get<std::string>();
    }
    return "<absent>";
}

// Follows one rid through its whole life. start allocates it, send answers the head, and read_all
// drains the body. After the last piece, reads and sends on the rid are refused as unknown, while
// fetch_cancel on it still succeeds with null.
TEST(HttpFetch, AGetGivesTheHeadThenTheBodyThenFreesTheRid) {
    test_server server;
    fetch_manager m;
    auto rid = start(m, config("GET", server.url("/health")));
    auto head = send(m, rid);
    ASSERT_TRUE(head) << head.message();
    EXPECT_EQ((*head)["status"], 200);
    EXPECT_EQ((*head)["statusText"], "OK");
    EXPECT_EQ((*head)["url"], server.url("/health"));
    EXPECT_EQ((*head)["rid"], rid);
    EXPECT_EQ(header(*head, "Content-Type"), "text/plain");
    EXPECT_EQ(header(*head, "Content-Length"), "2");
    EXPECT_EQ(read_all(m, rid), "ok");

    auto after = read_piece(m, rid);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.message(), "unknown request id: " + std::to_string(rid));
    auto cancel = m.fetch_cancel(rid_args(rid));
    ASSERT_TRUE(cancel);
    EXPECT_TRUE(cancel->is_null());
    auto again = send(m, rid);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.message(), "unknown request id: " + std::to_string(rid));
}

TEST(HttpFetch, MethodHeadersAndBodyReachTheServer) {
    test_server server;
    fetch_manager m;
    // Both methods use the same echo route. The reply joins method, X-Test and body with "|",
    // showing that the non-ASCII body arrived unchanged.
    for (const std::string method : {"POST", "PUT"}) {
        auto rid = start(m, config(method, server.url("/echo"),
                                   json::value::array({json::value::array({"Content-Type", "application/json"}),
                                                       json::value::array({"X-Test", "yes"})}),
                                   R"({"a":"è"})"));
        auto head = send(m, rid);
        ASSERT_TRUE(head) << head.message();
        EXPECT_EQ(header(*head, "X-Echo"), "1");
        EXPECT_EQ(read_all(m, rid), method + R"(|yes|{"a":"è"})");
    }
}

// The 302 head comes back unchanged. request_count staying at 1 after the body is drained shows
// that Location was not followed.
TEST(HttpFetch, ARedirectIsNotFollowedAndANoContentReplyHasAnEmptyBody) {
    test_server server;
    fetch_manager m;
    auto rid = start(m, config("GET", server.url("/redirect")));
    auto head = send(m, rid);
    ASSERT_TRUE(head) << head.message();
    EXPECT_EQ((*head)["status"], 302);
    EXPECT_EQ(header(*head, "Location"), "/health");
    read_all(m, rid);
    EXPECT_EQ(server.request_count(), 1);  // /health was never asked for

    // A 204 carries no body, and read_all must still finish, with an empty string.
    auto empty = start(m, config("GET", server.url("/empty")));
    auto empty_head = send(m, empty);
    ASSERT_TRUE(empty_head);
    EXPECT_EQ((*empty_head)["status"], 204);
    EXPECT_EQ(read_all(m, empty), "");
}

TEST(HttpFetch, AStreamCancelledByThePageDisconnectsFromTheServer) {
    test_server server;
    fetch_manager m;
    auto rid = start(m, config("GET", server.url("/stream")));
    auto head = send(m, rid);
    ASSERT_TRUE(head) << head.message();
    EXPECT_EQ(header(*head, "Transfer-Encoding"), "chunked");
    std::string seen;
    // Each piece arrives as base64 and may hold several ticks, so the loop tests the accumulated
    // text.
    while (seen.find("tick 7\n") == std::string::npos) {
        auto piece = read_piece(m, rid);
        ASSERT_TRUE(piece) << piece.message();
        ASSERT_EQ((*piece)["done"], false);
        seen += from_base64((*piece)["chunk"].get<std::string>());
    }
    // Offsets count bytes: "tick 0\n" is 7 bytes long, so the second tick is numbered 7.
    EXPECT_TRUE(seen.starts_with("tick 0\ntick 7\n"));

    // One more read is started and the body cancelled while that read may still be pending.
    auto pending = async_call([&](fetch_manager::reply r) { m.fetch_read_body(rid_args(rid), std::move(r)); });
    auto cancelled = m.fetch_cancel_body(rid_args(rid));
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->is_null());
    auto last = await(pending);
    // The read either got a chunk that was already on its way or the cancellation.
    if (!last) {
        EXPECT_EQ(last.message(), "request cancelled");
    }

    // Waiting for the server's releaser shows that the connection really closed. stream_completed
    // being false shows the provider never finished on its own.
    std::unique_lock lock(server.m);
    ASSERT_TRUE(server.cv.wait_for(lock, 60s, [&] { return server.stream_released; }));
    EXPECT_FALSE(server.stream_completed);
}

// /slow does not answer until released, so the cancel arrives before any head and the pending send
// is rejected.
TEST(HttpFetch, CancellingBeforeTheHeadRejectsTheSend) {
    test_server server;
    fetch_manager m;
    auto rid = start(m, config("GET", server.url("/slow")));
    auto head = async_call([&](fetch_manager::reply r) { m.fetch_send(rid_args(rid), std::move(r)); });
    ASSERT_TRUE(m.fetch_cancel(rid_args(rid)));
    auto answer = await(head);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.message(), "request cancelled");
}

// cancel_all rejects the send waiting on /slow and forgets the rid that was started but never
// sent. A rid started afterwards still works.
TEST(HttpFetch, CancelAllFreesEveryRidOfThePage) {
    test_server server;
    fetch_manager m;
    auto waiting = start(m, config("GET", server.url("/slow")));
    auto head = async_call([&](fetch_manager::reply r) { m.fetch_send(rid_args(waiting), std::move(r)); });
    auto unsent = start(m, config("GET", server.url("/health")));
    m.cancel_all();
    auto answer = await(head);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.message(), "request cancelled");
    auto later = send(m, unsent);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.message(), "unknown request id: " + std::to_string(unsent));
    // The manager goes on serving new requests.
    auto rid = start(m, config("GET", server.url("/health")));
    ASSERT_TRUE(send(m, rid));
    EXPECT_EQ(read_all(m, rid), "ok");
}

// Destroying the manager while a send waits on /slow must still answer the pending reply, with the
// cancellation message.
TEST(HttpFetch, ClosingTheManagerRejectsWhatIsPending) {
    test_server server;
    auto m = std::make_unique<fetch_manager>();
    auto rid = start(*m, config("GET", server.url("/slow")));
    auto head = async_call([&](fetch_manager::reply r) { m->fetch_send(rid_args(rid), std::move(r)); });
    m.reset();
    auto answer = await(head);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.message(), "request cancelled");
}

TEST(HttpFetch, ALargeBodyArrivesWholeThroughTheBoundedQueue) {
    test_server server;
    fetch_manager m;
    auto rid = start(m, config("GET", server.url("/big")));
    ASSERT_TRUE(send(m, rid));
    const std::string expected = big_body();
    // The pause lets the server fill the manager's body queue before any reading starts.
    std::this_thread::sleep_for(300ms);  // let the queue fill up to its bound
    std::string got;
    std::size_t largest = 0;
    for (;;) {
        auto piece = read_piece(m, rid);
        ASSERT_TRUE(piece) << piece.message();
        if ((*piece)["done"] == true) break;
        std::string bytes = from_base64((*piece)["chunk"].get<std::string>());
        largest = std::max(largest, bytes.size());
        got += bytes;
    }
    // Every piece is at most 1 MiB, and the whole 20 MiB body arrives in order.
    EXPECT_LE(largest, 1024u * 1024u);
    EXPECT_EQ(got.size(), expected.size());
    // EXPECT_TRUE on == avoids printing two 20 MiB strings on failure.
    EXPECT_TRUE(got == expected);
}

TEST(HttpFetch, TransportFailuresAndRefusedConfigurations) {
    int closed_port;
    {
        // A server is started and destroyed only to obtain a port where nothing listens.
        test_server gone;
        closed_port = gone.port;
    }
    fetch_manager m;
    auto rid = start(m, config("GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/health"));
    auto head = send(m, rid);
    ASSERT_FALSE(head);
    EXPECT_TRUE(head.message().starts_with("Failed to connect to 127.0.0.1 port " + std::to_string(closed_port)))
        << head.message();
    EXPECT_FALSE(read_piece(m, rid));  // the rid was freed with the failure

    // Every configuration here is refused by fetch itself, before any rid exists. The list covers
    // https, user information before the host, a method containing a space, a header value with CR
    // LF, a non-string body, and args with no clientConfig.
    const std::vector<std::pair<json::value, std::string>> refused = {
        {config("GET", "https://127.0.0.1:18080/health"), "url not allowed on the configured scope: https://127.0.0.1:18080/health"},
        {config("GET", "http://example.com@127.0.0.1/"), "url not allowed on the configured scope: http://example.com@127.0.0.1/"},
        {config("GE T", "http://127.0.0.1/"), "invalid args `clientConfig` for command `fetch`: invalid method"},
        {config("GET", "http://127.0.0.1/", json::value::array({json::value::array({"X-A", "1\r\nX-B: 2"})})),
         "invalid args `clientConfig` for command `fetch`: invalid header `X-A`"},
        {config("POST", "http://127.0.0.1/", json::value::array(), 5),
         "invalid args `clientConfig` for command `fetch`: key `data` must be a string or null"},
        {json::value::object(), "invalid args `clientConfig` for command `fetch`: key `clientConfig` must be an object"},
    };
    for (const auto& [args, text] : refused) {
        auto r = m.fetch(args);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.message(), text);
    }
    // The rid-taking commands name the missing key and the command in their refusal.
    auto no_rid = m.fetch_cancel(json::value::object());
    ASSERT_FALSE(no_rid);
    EXPECT_EQ(no_rid.message(), "invalid args `rid` for command `fetch_cancel`: missing key `rid`");
}

// Open descriptors with what they point to (a number alone may be reused for something new).
std::set<std::pair<int, std::string>> open_descriptors() {
    std::set<std::pair<int, std::string>> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // read_symlink reports errors through ec and gives an empty target, so a descriptor that
        // closes mid-listing still gets an entry.
        auto target = std::filesystem::read_symlink(e.path(), ec);
        out.emplace(std::atoi(e.path().filename().c_str()), target.string());
    }
    return out;
}

// Descriptors open while a send waits on /slow are compared with those open before the manager
// existed. Every new one, apart from the server's accepted socket, must carry FD_CLOEXEC.
TEST(HttpFetch, EveryDescriptorTheManagerOpensIsCloseOnExec) {
    test_server server;
    const auto before = open_descriptors();
    fetch_manager m;
    auto rid = start(m, config("GET", server.url("/slow")));
    auto head = async_call([&](fetch_manager::reply r) { m.fetch_send(rid_args(rid), std::move(r)); });
    {
        // Wait until the server is handling the request, so the client socket exists.
        std::unique_lock lock(server.m);
        // Leaves once the server has counted the request or reached /slow. The lock is dropped
        // while sleeping so the handler can take it.
        while (server.requests == 0 && !server.slow_waiting) {
            lock.unlock();
            std::this_thread::sleep_for(5ms);
            lock.lock();
        }
    }
    int added = 0;
    for (const auto& entry : open_descriptors()) {
        // A pair that was already open before the manager, with the same target, is not the
        // manager's.
        if (before.count(entry) > 0) continue;
        int fd = entry.first;
        int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0) continue;  // the directory listing's own descriptor, closed by now
        sockaddr_in local{};
        socklen_t size = sizeof local;
        // A socket whose local port is the server's port is the server's accepted end.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 && local.sin_family == AF_INET &&
            ntohs(local.sin_port) == server.port) {
            continue;  // the test server's side of the connection
        }
        ++added;
        EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " (" << entry.second << ")";
    }
    EXPECT_GE(added, 3);  // the wake-up pair and the request's socket
    // Cancelling releases the waiting send, so await ends with an error.
    ASSERT_TRUE(m.fetch_cancel(rid_args(rid)));
    EXPECT_FALSE(await(head));
}

// Asks the source the way the shell does and answers the body of a GET.
std::string get_body(fetch_manager& m, const std::string& url, json::value headers = json::value::array()) {
    auto rid = start(m, config("GET", url, std::move(headers)));
    auto head = send(m, rid);
    // Errors come back as text in angle brackets, so a case can compare them with its expected
    // body.
    if (!head) return "<error: " + head.message() + ">";
    return read_all(m, rid);
}

json::value one_header(const std::string& name, const std::string& value) {
    return json::value::array({json::value::array({name, value})});
}

// The constructor's callback is asked for a credential by port, and asked records each call. Only
// the owned port gets a value. There, every Authorization header from the page, in any letter
// case, is dropped and the shell's value is sent alone. Other ports keep the page's own header.
TEST(HttpFetch, TheShellsCredentialGoesToItsPortOnlyAndReplacesThePagesOwn) {
    test_server owned;
    test_server other;
    std::vector<std::uint16_t> asked;
    fetch_manager m([&](std::uint16_t port) -> std::optional<std::string> {
        asked.push_back(port);
        if (port == owned.port) return "Bearer chiave";
        return std::nullopt;
    });
    const std::string localhost_owned = "http://localhost:" + std::to_string(owned.port) + "/auth";
    struct credential_case {
        const char* name;
        std::string url;
        json::value headers;
        std::string seen;
    };
    const std::vector<credential_case> cases = {
        {"owned port", owned.url("/auth"), json::value::array(), "Bearer chiave"},
        {"owned port by name", localhost_owned, json::value::array(), "Bearer chiave"},
        {"the page's key is replaced", owned.url("/auth"), one_header("authorization", "Bearer sbagliata"),
         "Bearer chiave"},
        {"every spelling of the page's header is dropped", localhost_owned,
         json::value::array({json::value::array({"AUTHORIZATION", "x"}), json::value::array({"Authorization", "y"}),
                             json::value::array({"X-Test", "1"})}),
         "Bearer chiave"},
        {"another port gets nothing", other.url("/auth"), json::value::array(), "<none>"},
        {"another port keeps the page's header", other.url("/auth"), one_header("Authorization", "Basic YTpi"),
         "Basic YTpi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get_body(m, c.url, c.headers), c.seen);
    }
    const auto o = static_cast<std::uint16_t>(owned.port), x = static_cast<std::uint16_t>(other.port);
    // The callback is asked once per request, in case order: four requests to the owned port, then
    // two to the other.
    EXPECT_EQ(asked, (std::vector<std::uint16_t>{o, o, o, o, x, x}));
}

TEST(HttpFetch, TheCredentialGoesTo127001OnlyWhateverLocalhostResolvesTo) {
    int port;
    {
        test_server gone;  // nothing listens on 127.0.0.1 at this port any more
        port = gone.port;
    }
    // Another program on the IPv6 loopback at the port: "localhost" names it too, so a request
    // by name that found 127.0.0.1 closed (a server still loading) would hand it the key.
    velt::files::unique_fd other(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    // The test is skipped when no IPv6 loopback socket can be bound and listened on at that port.
    if (!other || ::bind(other.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(other.get(), 8) != 0)
        GTEST_SKIP() << "no IPv6 loopback here";
    // The callback offers a credential for exactly this port, where only [::1] is listening.
    fetch_manager m([&](std::uint16_t p) -> std::optional<std::string> {
        if (p == port) return "Bearer chiave";
        return std::nullopt;
    });
    auto rid = start(m, config("GET", "http://localhost:" + std::to_string(port) + "/auth"));
    auto head = async_call([&](fetch_manager::reply r) { m.fetch_send(rid_args(rid), std::move(r)); });
    // A connection to [::1] would never be answered: the send would not end.
    const bool ended = head.wait_for(20s) == std::future_status::ready;
    // The listening socket is non-blocking, so accept4 fails at once with EAGAIN when no
    // connection is queued.
    EXPECT_EQ(::accept4(other.get(), nullptr, nullptr, SOCK_CLOEXEC), -1) << "[::1] got the request";
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_TRUE(ended);
    auto failed = head.get();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.message().starts_with("Failed to connect to 127.0.0.1 port " + std::to_string(port)))
        << failed.message();
    (void)m.fetch_cancel(rid_args(rid));
}

// Proxy variables in both letter cases point at a second server, and no_proxy is cleared. The
// target must see exactly one request and the proxy none.
TEST(HttpFetch, TheEnvironmentsProxyIsNeverUsed) {
    test_server target;
    test_server proxy;
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::setenv(name, proxy.url("/").c_str(), 1);
    }
    {
        // The manager lives in its own block, so it is destroyed before the variables are unset
        // and the counts are read.
        fetch_manager m;
        auto rid = start(m, config("GET", target.url("/health")));
        auto head = send(m, rid);
        ASSERT_TRUE(head) << head.message();
        EXPECT_EQ((*head)["status"], 200);
        EXPECT_EQ(read_all(m, rid), "ok");
    }
    // Unsetting the variables keeps them from reaching later tests in the same process.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    EXPECT_EQ(target.request_count(), 1);
    EXPECT_EQ(proxy.request_count(), 0);
}

}  // namespace
}  // namespace velt::shell::plugins
