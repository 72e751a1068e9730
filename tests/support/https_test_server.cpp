/*
 * Makes a throwaway certificate authority and localhost leaf by running the openssl tool, then
 * wraps an httplib SSLServer whose listen loop runs on its own thread. Handlers are registered
 * through routes() before start(), which binds an ephemeral port and waits until the loop is
 * running. A pre-routing hook counts requests, and a mutex-guarded released flag with a condition
 * variable lets stalled handlers wait until release() or the destructor wakes them before the
 * server stops.
 */
#include "support/https_test_server.hpp"

#include <sys/socket.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace velt::test {

namespace fs = std::filesystem;

namespace {

// Tool output is discarded, so the thrown message carries the whole command to show which step
// failed.
void run_openssl(const std::string& arguments) {
    std::string command = "openssl " + arguments + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed: " + command);
}

// Single quotes keep a path that contains spaces as one shell argument.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

}  // namespace

test_certificates make_test_certificates(const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path ca_key = dir / "ca.key";
    const fs::path csr = dir / "server.csr";
    const fs::path extensions = dir / "server.ext";
    test_certificates certs{dir / "ca.pem", dir / "server.pem", dir / "server.key"};

    run_openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=Velt Test CA'"
                " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
                " -keyout " + quoted(ca_key) + " -out " + quoted(certs.ca_file));
    run_openssl("req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout " +
                quoted(certs.key_file) + " -out " + quoted(csr));
    std::ofstream(extensions) << "basicConstraints=CA:FALSE\n"
                                 "keyUsage=critical,digitalSignature\n"
                                 "extendedKeyUsage=serverAuth\n"
                                 "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    run_openssl("x509 -req -days 2 -in " + quoted(csr) + " -CA " + quoted(certs.ca_file) + " -CAkey " +
                quoted(ca_key) + " -CAcreateserial -extfile " + quoted(extensions) + " -out " +
                quoted(certs.cert_file));
    return certs;
}

https_test_server::https_test_server(const test_certificates& certs)
    : m_server(certs.cert_file.c_str(), certs.key_file.c_str()) {
    if (!m_server.is_valid()) throw std::runtime_error("the test certificate was not accepted");
    // A client that goes away mid-body makes the server's TLS write fail; it must not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    // Only SO_REUSEADDR: two servers must never share a port.
    m_server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Idle keep-alive connections are dropped after one second.
    m_server.set_keep_alive_timeout(1);
    m_server.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
        // Counts each request before routing; returning Unhandled lets normal routing go on.
        ++m_requests;
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

https_test_server::~https_test_server() {
    // Release first so handlers blocked in wait_for_release return; otherwise join could wait up
    // to their limit.
    release();
    // The thread exists only if start() ran.
    if (m_thread.joinable()) {
        m_server.stop();
        m_thread.join();
    }
}

void https_test_server::start() {
    m_port = m_server.bind_to_any_port("127.0.0.1");
    // A non-positive port means the bind failed.
    if (m_port <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    // stop() is a no-op before the loop runs: wait for it, or the destructor could hang.
    while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string https_test_server::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

bool https_test_server::wait_for_release(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    // The predicate also covers a release that came before the wait, and spurious wakeups.
    return m_released_cv.wait_for(lock, limit, [this] { return m_released; });
}

bool https_test_server::released() const {
    std::lock_guard lock(m_mutex);
    return m_released;
}

void https_test_server::release() {
    {
        std::lock_guard lock(m_mutex);
        // Setting the flag under the lock keeps a waiter from missing it between its check and its
        // sleep.
        m_released = true;
    }
    m_released_cv.notify_all();
}

}  // namespace velt::test
