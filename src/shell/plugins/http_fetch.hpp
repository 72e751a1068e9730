#pragma once
// HTTP requests made by the shell for the page, limited to loopback URLs.
//
// URL scope (`check_url`): the URL is parsed (libcurl's parser, the same one that then makes the
// request); the scheme must be "http", there must be no user or password, and the host must be
// exactly "127.0.0.1" or "localhost" (any case); any port. Everything else fails with
// "url not allowed on the configured scope: {url}".
//
// Credentials: the manager asks its authorization source about each request's port when the
// request is made. When the source answers a value (the owned inference server's key while the
// application owns one on that port), the page's own Authorization headers are dropped, the
// request carries "Authorization: <value>", and it connects to 127.0.0.1 on that port whatever
// the host name resolves to, over connections of its own, so the key reaches no other listener
// (a program of another user on [::1] for "localhost"). The page never sees the value: it is in
// no reply, and nothing logs it. Every other request carries the page's headers unchanged and
// nothing else.
//
// The wire (one `fetch_manager` per application; rids are numbers):
//   plugin:http|fetch             {clientConfig:{method, url, headers:[[name,value],...], data}}
//                                 -> rid (nothing is sent yet)
//   plugin:http|fetch_send        {rid} -> {status, statusText, url, headers, rid} when the
//                                 response head has arrived; rejects with the transport's text
//                                 or "request cancelled"
//   plugin:http|fetch_read_body   {rid} -> {done:false, chunk:<Base64>} | {done:true}; rejects
//                                 with the transport's text when the body broke off
//   plugin:http|fetch_cancel      {rid} -> null; aborts the transfer, frees the rid
//   plugin:http|fetch_cancel_body {rid} -> null; the same
// A rid is freed after {done:true}, after a failure it reported, and on cancel; cancelling a
// freed rid is a no-op, any other call on it fails with "unknown request id: {rid}".
//
// Transfers run on one worker thread over a libcurl multi handle: redirects are not followed,
// no proxy is used whatever the environment says, and the manager sets no time-outs of its own
// (the page owns them). Received data waits in a queue per rid; above 4 MiB the transfer is
// paused until the page reads; one read gives at most 1 MiB. Descriptors are close-on-exec.
//
// Thread-safety: every method may be called from any thread. `fetch_send` and
// `fetch_read_body` answer through `reply`, exactly once, on the worker thread or on the
// calling thread (marshal to the main thread in the reply). Replies are never called with the
// manager's lock held. The destructor cancels every transfer (rejecting pending replies with
// "request cancelled") and joins the worker.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"

namespace velt::shell::plugins {

struct scoped_url {
    std::string url;     // as libcurl normalised it
    std::uint16_t port;  // the URL's port, 80 when it names none
};

// The URL inside the scope, or the scope failure.
result<scoped_url> check_url(std::string_view url);

// The Authorization value to add to a request for the loopback `port`, if any.
using authorization_source = std::function<std::optional<std::string>(std::uint16_t port)>;

class fetch_manager {
public:
    using reply = std::function<void(result<json::value>)>;

    explicit fetch_manager(authorization_source credentials = {});
    ~fetch_manager();
    fetch_manager(const fetch_manager&) = delete;
    fetch_manager& operator=(const fetch_manager&) = delete;

    result<json::value> fetch(const json::value& args);
    void fetch_send(const json::value& args, reply done);
    void fetch_read_body(const json::value& args, reply done);
    result<json::value> fetch_cancel(const json::value& args);
    result<json::value> fetch_cancel_body(const json::value& args);

    // Cancels every open request (the page was reloaded or closed).
    void cancel_all();

    // Replaces the authorization source; called while the plugin is set up, before any request.
    void set_authorization_source(authorization_source credentials);

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

}  // namespace velt::shell::plugins
