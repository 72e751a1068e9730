/*
 * Wraps each step of a fetch_manager request the way the bridge would make it. start registers a
 * request and returns its rid. send and read_piece pass that rid to callback-style methods, then
 * wait for the callback through a promise. read_all loops read_piece until a piece is marked done,
 * decoding each base64 chunk. Every wait is bounded at 60 seconds, so a reply that never comes
 * fails with "no reply" instead of hanging. The calls go in order: start, then send, then reads.
 */
#pragma once
// Calls of the page's HTTP commands as the bridge makes them, for tests that drive a
// `fetch_manager` directly: build a request, send it, read its body to the end.

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "shell/plugins/http_fetch.hpp"

namespace velt::test::fetch_calls {

using shell::plugins::fetch_manager;
using reply_future = std::future<result<json::value>>;

inline std::string from_base64(const std::string& text) {
    // EVP_DecodeBlock writes three bytes for every four input characters and counts padding as
    // output, so the buffer is sized for that and trimmed afterwards.
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // A negative count means the input was not valid base64; it is returned as marker text rather
    // than thrown.
    if (n < 0) return "<bad base64>";
    out.resize(static_cast<std::size_t>(n));
    // Worked example: "Zg==" decodes to 3 bytes, and 2 of them come from padding, which leaves 1
    // byte.
    if (text.ends_with("==")) out.resize(out.size() - 2);
    else if (text.ends_with("=")) out.resize(out.size() - 1);
    return out;
}

inline json::value rid_args(std::uint64_t rid) { return json::value{{"rid", rid}}; }

inline json::value config(const std::string& method, const std::string& url,
                          json::value headers = json::value::array(), json::value data = nullptr) {
    return json::value{{"clientConfig", {{"method", method}, {"url", url}, {"headers", headers}, {"data", data}}}};
}

template <class Call>
reply_future async_call(Call call) {
    // The promise is shared so the callback's copy keeps it alive even if the reply comes after
    // this function returns or on another thread.
    auto promise = std::make_shared<std::promise<result<json::value>>>();
    auto future = promise->get_future();
    call([promise](result<json::value> r) { promise->set_value(std::move(r)); });
    return future;
}

inline result<json::value> await(reply_future& f) {
    // The timeout becomes a failed result, so callers check it like any other failure.
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return fail("no reply");
    return f.get();
}

inline result<json::value> send(fetch_manager& m, std::uint64_t rid) {
    auto f = async_call([&](fetch_manager::reply r) { m.fetch_send(rid_args(rid), std::move(r)); });
    return await(f);
}

inline result<json::value> read_piece(fetch_manager& m, std::uint64_t rid) {
    auto f = async_call([&](fetch_manager::reply r) { m.fetch_read_body(rid_args(rid), std::move(r)); });
    return await(f);
}

// Reads to the end; a failure is returned as "<error: text>".
inline std::string read_all(fetch_manager& m, std::uint64_t rid) {
    std::string body;
    for (;;) {
        auto piece = read_piece(m, rid);
        if (!piece) return body + "<error: " + piece.message() + ">";
        // A piece marked done ends the body; any other piece carries a base64 chunk.
        if ((*piece)["done"] == true) return body;
        body += from_base64((*piece)["chunk"].get<std::string>());
    }
}

inline std::uint64_t start(fetch_manager& m, const json::value& args) {
    auto rid = m.fetch(args);
    EXPECT_TRUE(rid) << rid.message();
    // When fetch fails, the EXPECT has already recorded the failure, and 0 is returned as the rid.
    return rid ? rid->get<std::uint64_t>() : 0;
}

}  // namespace velt::test::fetch_calls
