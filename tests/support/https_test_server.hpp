#pragma once
// An HTTPS server on 127.0.0.1 for tests, with a certificate authority and a leaf certificate
// made for each run by the openssl command-line tool (no key is ever committed).
//
//   auto certs = velt::test::make_test_certificates(dir);      // ca.pem, server.pem, server.key
//   velt::test::https_test_server server(certs);
//   server.routes().Get("/x", [](const httplib::Request&, httplib::Response& r) { ... });
//   server.start();                                          // binds an ephemeral port
//   curl ... server.url("/x") ... with CAINFO = certs.ca_file
//
// Handlers that must hang (a response head that never comes, an endless body) wait on
// `wait_for_release`; the destructor releases them before it stops the server, so a test never
// waits for a stalled handler. `requests()` counts every request that reached a handler.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

namespace velt::test {

struct test_certificates {
    std::filesystem::path ca_file;    // PEM of the authority that signed the leaf
    std::filesystem::path cert_file;  // leaf for localhost and IP 127.0.0.1
    std::filesystem::path key_file;
};

// Writes a fresh P-256 authority and leaf into `dir`; throws std::runtime_error when openssl fails.
test_certificates make_test_certificates(const std::filesystem::path& dir);

class https_test_server {
public:
    explicit https_test_server(const test_certificates& certs);
    ~https_test_server();
    https_test_server(const https_test_server&) = delete;
    https_test_server& operator=(const https_test_server&) = delete;

    // Register handlers before `start`.
    httplib::SSLServer& routes() { return m_server; }
    void start();

    int port() const { return m_port; }
    std::string url(std::string_view path) const;  // "https://127.0.0.1:<port><path>"

    int requests() const { return m_requests.load(); }

    // For handlers: blocks until `release` (or the destructor) or `limit` passes; true if released.
    bool wait_for_release(std::chrono::milliseconds limit = std::chrono::minutes(5));
    bool released() const;
    void release();

private:
    httplib::SSLServer m_server;
    std::thread m_thread;
    int m_port = 0;
    std::atomic<int> m_requests{0};
    mutable std::mutex m_mutex;
    std::condition_variable m_released_cv;
    bool m_released = false;
};

}  // namespace velt::test
