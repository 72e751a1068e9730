// Installation of the model against an HTTPS server on 127.0.0.1 with a certificate made for this
// run: event sequences, every failure text, cancellation of stalled transfers and the slot.

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "model_fixture.hpp"
#include "model/manager.hpp"
#include "support/https_test_server.hpp"
#include "support/sha256.hpp"

namespace velt::model_manager {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using velt::test::https_test_server;
using velt::test::test_certificates;

// Runs install_managed_model and cancel_managed_model against an HTTPS test server on loopback,
// where each route acts out one server behaviour: a full body, a wrong body, a chunked body, a
// short body, a chosen status, a redirect chain, a switch to plain http, or one of several stalls.
// The ModelInstall fixture registers those routes, starts the server for each test, trusts the CA
// file made once per suite, and reports free space at exactly the threshold. An event_recorder
// bound to the shared download_control records each event and whether the slot was taken when it
// went out. Tests compare event summaries (after settled), status texts, files left on disk and
// request counts. k_body is 204813 bytes, 50 pieces of 4096 plus 13, and k_wrong has its length
// but different content.
const std::string k_body = make_body(200 * 1024 + 13, 7);
const std::string k_wrong = make_body(k_body.size(), 8);
const std::string k_old = "an older, broken model file";

// Writes body in slices of at most piece bytes and stops with false the first time the sink
// refuses a write, so the caller then skips sink.done(). For k_body with a piece of 4096 this
// makes 50 full writes and a last one of 13 bytes.
bool send_in_pieces(const std::string& body, std::size_t piece, httplib::DataSink& sink) {
    for (std::size_t at = 0; at < body.size(); at += piece) {
        if (!sink.write(body.data() + at, std::min(piece, body.size() - at))) return false;
    }
    return true;
}

// The request headers of the last "/model" request.
struct seen_request {
    // The handler runs on a server thread while the test reads the headers on its own thread, so
    // both sides take this mutex.
    std::mutex mutex;
    httplib::Headers headers;
};

void add_routes(https_test_server& server, seen_request& seen) {
    auto& r = server.routes();
    // Stores a copy of every request's headers for /model, so after the install the test can check
    // exactly what the client sent.
    r.Get("/model", [&seen](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(seen.mutex);
            seen.headers = req.headers;
        }
        res.set_content(k_body, "application/octet-stream");
    });
    r.Get("/wrong", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(k_wrong, "application/octet-stream");
    });
    r.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
            // done() is called only when every piece was accepted; otherwise the response just
            // stops short.
            if (send_in_pieces(k_body, 4096, sink)) sink.done();
            return true;
        });
    });
    // Content-Length n, ten bytes, then the connection is dropped.
    r.Get(R"(/announce/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        // matches[1] is the digit group of the path; stoull lets lengths past 32 bits, such as
        // 3000000001, be announced.
        std::size_t n = std::stoull(req.matches[1]);
        res.set_content_provider(n, "application/octet-stream", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset == 0) sink.write("0123456789", 10);
            // The first call, at offset 0, sends ten bytes and returns true; the next call, at
            // offset 10, returns false and ends the connection, so the client gets 10 of the n
            // bytes announced.
            return offset == 0;
        });
    });
    r.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        // Only 206 and statuses of 400 or more carry a 100-byte body; 204 and 304 go out with
        // none.
        if (res.status == 206 || res.status >= 400) res.set_content(k_body.substr(0, 100), "application/octet-stream");
    });
    r.Get(R"(/redirect/(\d+))", [&server](const httplib::Request& req, httplib::Response& res) {
        int left = std::stoi(req.matches[1]);
        // Each step strips one from the count until it reaches zero, which serves the body:
        // /redirect/10 takes ten redirects and eleven requests.
        if (left == 0) return res.set_content(k_body, "application/octet-stream");
        res.set_redirect(server.url("/redirect/" + std::to_string(left - 1)));
    });
    r.Get("/to-http", [&server](const httplib::Request&, httplib::Response& res) {
        // Same host and port with the http scheme, so the client is led from https to plain http.
        res.set_redirect("http://127.0.0.1:" + std::to_string(server.port()) + "/model");
    });
    // Content-Length n, then no byte of the body until the test ends.
    r.Get(R"(/silent/(\d+))", [&server](const httplib::Request& req, httplib::Response& res) {
        std::size_t n = std::stoull(req.matches[1]);
        res.set_content_provider(n, "application/octet-stream", [&server](std::size_t, std::size_t, httplib::DataSink&) {
            // Blocks until the server is released, then returns false so the response ends without
            // one body byte.
            server.wait_for_release();
            return false;
        });
    });
    // Content-Length 1000, ten bytes, then silence until the test ends.
    r.Get("/pause", [&server](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(1000, "application/octet-stream", [&server](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset == 0) return sink.write("0123456789", 10);
            server.wait_for_release();
            return false;
        });
    });
    // No response head until the test ends.
    r.Get("/stall", [&server](const httplib::Request&, httplib::Response& res) {
        // Blocks inside the handler itself, before any status or header is produced.
        server.wait_for_release();
        res.set_content("late", "text/plain");
    });
    // Four pieces of 100 bytes, 300 ms apart.
    r.Get("/drip", [&server](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(400, "application/octet-stream", [&server](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // Offset 0 is sent at once; every later piece of 100 bytes waits 300 ms first and is
            // dropped if the server is released in that time, giving pieces at about 0, 300, 600
            // and 900 ms.
            if (offset > 0 && server.wait_for_release(300ms)) return false;
            return sink.write(k_body.data() + offset, 100);
        });
    });
    // One byte every 20 ms, without end.
    r.Get("/trickle", [&server](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&server](std::size_t, httplib::DataSink& sink) {
            // Each call waits 20 ms, ends the stream once the server is released, and otherwise
            // sends a single byte.
            if (server.wait_for_release(20ms)) return false;
            return sink.write("x", 1);
        });
    });
}

// Progress during the transfer is throttled by time (one event per 250 ms), so a slow or busy
// machine may send some between the first event and the last. Those must count up, with the first
// one's total; they are dropped here so the rest of the sequence is compared exactly. A progress
// event that does not count up, or names another total, is kept and fails the comparison.
std::vector<std::string> settled(const std::vector<std::string>& events) {
    // regex_match must match the whole string, so only events of the form downloading(count,total)
    // qualify; \w+ takes either a number or null as the total.
    static const std::regex progress(R"(downloading\((\d+),(\w+)\))");
    std::vector<std::string> out;
    std::optional<std::string> total;
    // last is the highest count seen so far. For downloading(0,500), downloading(300,500),
    // downloading(100,500) the first is kept, the second dropped with last set to 300, and the
    // third kept because 100 is below 300.
    unsigned long long last = 0;
    for (const auto& e : events) {
        std::smatch m;
        if (std::regex_match(e, m, progress)) {
            const unsigned long long count = std::stoull(m[1].str());
            if (!total) {
                total = m[2].str();
                last = count;
                out.push_back(e);
                continue;
            }
            if (m[2].str() == *total && count >= last) {
                last = count;
                continue;
            }
        }
        out.push_back(e);
    }
    return out;
}

class ModelInstall : public ::testing::Test {
protected:
    // libcurl is initialised once before any transfer, and the certificates are made once into a
    // directory that lives until TearDownTestSuite.
    static void SetUpTestSuite() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        s_cert_dir = new temp_dir;
        s_certs = velt::test::make_test_certificates(s_cert_dir->path());
    }
    static void TearDownTestSuite() { delete s_cert_dir; }

    void SetUp() override {
        // Routes are registered before start() so that no request can find the server without
        // them.
        add_routes(server, seen);
        server.start();
        options.ca_file = s_certs.ca_file;
        // Reporting exactly k_free_space_threshold means every install passes the space check
        // unless a case overrides free_space.
        options.free_space = [](const fs::path&) -> result<std::uint64_t> { return k_free_space_threshold; };
    }

    // The digest defaults to that of k_body; routes that serve other content need their body
    // passed, as /drip does with its 400 bytes.
    model_catalogue_entry entry_for(const std::string& route, const std::string& body = k_body) const {
        return test_entry(server.url(route), sha256::hex_of(body));
    }

    status install(const model_catalogue_entry& entry) {
        // Installs with the fixture's control, recorder sink and options, and uses the entry's own
        // id.
        return install_managed_model(control, entry, entry.id, models, events.sink(), options);
    }

    // Runs an installation on its own thread, as the task runtime does.
    std::future<status> install_async(const model_catalogue_entry& entry) {
        // entry is captured by value so the thread keeps its own copy; the future from std::async
        // waits in its destructor, so a test that fails early still waits for the thread before
        // the fixture goes away.
        return std::async(std::launch::async, [this, entry] { return install(entry); });
    }

    fs::path model_file() const { return models / "test-model.gguf"; }
    fs::path partial_file() const { return models / "test-model.gguf.part"; }

    void place_old_model() {
        fs::create_directories(models);
        write_file(model_file(), k_old);
    }

    static inline temp_dir* s_cert_dir = nullptr;
    static inline test_certificates s_certs;

    // Member order matters: models is built from dir, events from control, and server is destroyed
    // before seen, which its handlers reference.
    temp_dir dir;
    fs::path models = dir.path() / "data" / "models";
    seen_request seen;
    https_test_server server{s_certs};
    download_control control;
    event_recorder events{control};
    download_options options;
};

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 60s) {
    // Polls every 5 ms; the last check after the deadline still counts a condition that became
    // true just at the limit.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// How soon a cancelled transfer must end: well under the transfer's own 10 s poll, so only the
// wake-up of the cancellation ends it in time, with room for a busy machine.
constexpr auto k_cancel_bound = 5s;

// The pair shown once the whole length is known on both sides, e.g. totals(400) gives "400,400".
std::string totals(std::size_t n) { return std::to_string(n) + "," + std::to_string(n); }

TEST_F(ModelInstall, AnIntactFilePresentIsOnlyConfirmed) {
    fs::create_directories(models);
    write_file(model_file(), k_body);
    ASSERT_TRUE(install(entry_for("/model")).ok());
    // A file that is already intact is only hashed: no download events, totals stay null, and no
    // request reaches the server.
    EXPECT_EQ(events.summary(), (std::vector<std::string>{"verifying(0,null)", "installed(0,null)"}));
    EXPECT_EQ(server.requests(), 0);
    EXPECT_EQ(json::to_compact(events.payloads().back()),
              R"({"modelId":"test-model-1","phase":"installed","downloadedBytes":0,"totalBytes":null})");
}

TEST_F(ModelInstall, ADownloadWithTheRightDigestReplacesAnOlderFile) {
    place_old_model();
    ASSERT_TRUE(install(entry_for("/model")).ok());
    const std::string n = std::to_string(k_body.size());
    // settled drops the throttled progress events that a slow machine may add between the first
    // downloading event and verifying.
    EXPECT_EQ(settled(events.summary()), (std::vector<std::string>{"verifying(0,null)", "downloading(0," + n + ")",
                                                          "verifying(" + totals(k_body.size()) + ")",
                                                          "installed(" + totals(k_body.size()) + ")"}));
    EXPECT_EQ(read_file(model_file()), k_body);
    EXPECT_FALSE(fs::exists(partial_file()));
    EXPECT_EQ(server.requests(), 1);
    {
        // A plain GET from byte 0: no Range, no compression, the client's default Accept.
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.headers.count("Range"), 0u);
        EXPECT_EQ(seen.headers.count("Accept-Encoding"), 0u);
        EXPECT_EQ(seen.headers.count("User-Agent"), 0u);
        ASSERT_EQ(seen.headers.count("Accept"), 1u);
        EXPECT_EQ(seen.headers.find("Accept")->second, "*/*");
    }
    // The last event went out while the slot was still taken; after the reply it is free.
    EXPECT_TRUE(events.slot_taken().back());
    EXPECT_FALSE(control.is_running());
}

TEST_F(ModelInstall, WithoutALengthEveryEventHasANullTotal) {
    // The chunked route sends no Content-Length, so the total stays null even after every byte has
    // arrived.
    ASSERT_TRUE(install(entry_for("/chunked")).ok());
    const std::string n = std::to_string(k_body.size());
    EXPECT_EQ(settled(events.summary()), (std::vector<std::string>{"downloading(0,null)", "verifying(" + n + ",null)",
                                                          "installed(" + n + ",null)"}));
    EXPECT_EQ(read_file(model_file()), k_body);
}

TEST_F(ModelInstall, TenRedirectsAreFollowedAndFreeSpaceAtTheThresholdSuffices) {
    ASSERT_TRUE(install(entry_for("/redirect/10")).ok());
    EXPECT_EQ(read_file(model_file()), k_body);
    // Ten redirects and the final answer make eleven requests, and free space exactly at the
    // threshold is enough.
    EXPECT_EQ(server.requests(), 11);
}

TEST_F(ModelInstall, ProgressIsThrottledToOneEventPer250Milliseconds) {
    // The digest is that of the first 400 bytes, which is all /drip serves.
    ASSERT_TRUE(install(entry_for("/drip", k_body.substr(0, 400))).ok());
    auto summary = events.summary();
    auto times = events.times();
    ASSERT_GE(summary.size(), 4u);
    EXPECT_EQ(summary.front(), "downloading(0,400)");
    EXPECT_EQ(summary[summary.size() - 2], "verifying(400,400)");
    EXPECT_EQ(summary.back(), "installed(400,400)");
    // Pieces come every 300 ms, so there are intermediate events, rising and 250 ms apart or more.
    std::uint64_t last = 0;
    std::size_t intermediate = 0;
    // Indices 1 to size - 3 lie between the first downloading event and the verifying event, so
    // only the intermediate progress is checked here.
    for (std::size_t i = 1; i + 2 < summary.size(); ++i) {
        auto p = events.payloads()[i];
        ASSERT_EQ(p["phase"], "downloading");
        std::uint64_t count = p["downloadedBytes"].get<std::uint64_t>();
        EXPECT_GT(count, last);
        // Each gap is measured from the event before, including the gap from the first event to
        // the first intermediate one.
        EXPECT_GE(times[i] - times[i - 1], 250ms);
        last = count;
        ++intermediate;
    }
    // Pieces arriving at about 300, 600 and 900 ms leave room for at least two intermediate events
    // beyond the 250 ms throttle.
    EXPECT_GE(intermediate, 2u);
}

struct failure_case {
    std::string name;
    std::string route;
    std::string message;
    std::vector<std::string> events;  // after the "verifying" of the older file
    // The default leaves the options unchanged.
    std::function<void(download_options&)> adjust = [](download_options&) {};
};

std::vector<failure_case> failure_cases() {
    const std::string n = std::to_string(k_wrong.size());
    // Accepts a 3000000000-byte announcement but refuses 3000000001 before any body arrives, and
    // passes libcurl's own texts through for statuses, redirects, protocol and certificate errors.
    return {
        {"NotFound", "/status/404", "The requested URL returned error: 404", {"error(0,null)"}},
        {"ServiceUnavailable", "/status/503", "The requested URL returned error: 503", {"error(0,null)"}},
        {"PartialContent", "/status/206", "Risposta download inattesa", {"error(0,null)"}},
        {"NoContent", "/status/204", "Risposta download inattesa", {"error(0,null)"}},
        {"NotModified", "/status/304", "Risposta download inattesa", {"error(0,null)"}},
        {"WrongDigest", "/wrong", "Checksum SHA-256 non valido: " + sha256::hex_of(k_wrong),
         {"downloading(0," + n + ")", "verifying(" + n + "," + n + ")", "error(0,null)"}},
        {"ShortBody", "/announce/2000", "Download incompleto: 10/2000 byte",
         {"downloading(0,2000)", "error(0,null)"}},
        {"AnnouncedOverTheLimit", "/announce/3000000001", "Dimensione del download inattesa", {"error(0,null)"}},
        {"AnnouncedAtTheLimitIsAccepted", "/announce/3000000000", "Download incompleto: 10/3000000000 byte",
         {"downloading(0,3000000000)", "error(0,null)"}},
        {"BodyOverTheRunningLimit", "/chunked", "Download oltre la dimensione massima consentita",
         {"downloading(0,null)", "error(0,null)"}, [](download_options& o) { o.size_limit = 10000; }},
        {"OneByteTooLittleFreeSpace", "/model",
         "Spazio insufficiente: disponibili 3.29 GiB, richiesti almeno 3.29 GiB", {"error(0,null)"},
         [](download_options& o) {
             // One byte below the threshold still prints 3.29 GiB on both sides, so the refusal
             // depends on the byte count, not on the rounded text.
             o.free_space = [](const fs::path&) -> result<std::uint64_t> { return k_free_space_threshold - 1; };
         }},
        {"FreeSpaceUnknown", "/model",
         "Impossibile verificare lo spazio disponibile: Input/output error (os error 5)", {"error(0,null)"},
         [](download_options& o) {
             // os_error(EIO) makes the probe fail; the message then carries the system text and
             // code 5.
             o.free_space = [](const fs::path&) -> result<std::uint64_t> { return os_error(EIO); };
         }},
        {"RedirectToPlainHttp", "/to-http", "Protocol \"http\" not supported or disabled in libcurl",
         {"error(0,null)"}},
        {"ElevenRedirects", "/redirect/11", "Maximum (10) redirects followed", {"error(0,null)"}},
        {"UntrustedCertificate", "/model", "SSL certificate problem: unable to get local issuer certificate",
         {"error(0,null)"}, [](download_options& o) { o.ca_file.reset(); }},
    };
}

TEST_F(ModelInstall, EveryFailureRemovesThePartialFileAndKeepsTheOlderModel) {
    for (const auto& c : failure_cases()) {
        SCOPED_TRACE(c.name);
        // A fresh recorder for each case shadows the fixture's seen, so each case compares only
        // its own events while control and server stay shared.
        event_recorder seen(control);
        // A copy, so one case's adjustment does not carry over into the next.
        download_options o = options;
        c.adjust(o);
        // The older file is written again for every case, and each case's sequence starts with the
        // verifying of that file.
        place_old_model();
        auto entry = entry_for(c.route);
        status s = install_managed_model(control, entry, entry.id, models, seen.sink(), o);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.message(), c.message);
        std::vector<std::string> expected{"verifying(0,null)"};
        expected.insert(expected.end(), c.events.begin(), c.events.end());
        EXPECT_EQ(settled(seen.summary()), expected);
        EXPECT_TRUE(seen.slot_taken().back());
        EXPECT_FALSE(control.is_running());
        EXPECT_FALSE(fs::exists(partial_file()));
        EXPECT_EQ(read_file(model_file()), k_old);
    }
}

TEST_F(ModelInstall, FailuresBeforeTheDownloadSendNoEvent) {
    auto entry = entry_for("/model");
    // The id lookup is case-sensitive: "Test-Model-1" is not "test-model-1".
    status wrong_id = install_managed_model(control, entry, "Test-Model-1", models, events.sink(), options);
    EXPECT_EQ(wrong_id.message(), "Modello non presente nel catalogo");

    // A failed data-directory result is passed on with its own message.
    status no_data_dir = install_managed_model(control, entry, entry.id, fail("no home"), events.sink(), options);
    EXPECT_EQ(no_data_dir.message(), "no home");

    // A regular file where a directory is needed makes creating models beneath it fail with
    // ENOTDIR.
    write_file(dir.path() / "file", "");
    status bad_dir = install_managed_model(control, entry, entry.id, dir.path() / "file" / "models", events.sink(), options);
    EXPECT_EQ(bad_dir.message(), "Not a directory (os error 20)");

    // None of the three reaches the event sink, the server or the slot.
    EXPECT_EQ(events.size(), 0u);
    EXPECT_EQ(server.requests(), 0);
    EXPECT_FALSE(control.is_running());
}

TEST_F(ModelInstall, APresentFileThatCannotBeHashedEndsAfterVerifying) {
    place_old_model();
    // No read permission, so hashing the present file cannot open it.
    fs::permissions(model_file(), fs::perms::none);
    file_modes_apply modes;  // the installation hashes on this thread
    ASSERT_TRUE(modes.ok());
    status s = install(entry_for("/model"));
    EXPECT_EQ(s.message(), "Permission denied (os error 13)");
    // The verifying event goes out before hashing, and no error event follows it.
    EXPECT_EQ(events.summary(), std::vector<std::string>{"verifying(0,null)"});
    EXPECT_EQ(server.requests(), 0);
    EXPECT_FALSE(control.is_running());
}

TEST_F(ModelInstall, CancelWhileTheResponseHeadStallsWithASecondInstallRefused) {
    auto entry = entry_for("/stall");
    // Cancelling while nothing runs returns false instead of an error.
    EXPECT_EQ(cancel_managed_model(control, entry, entry.id).value(), false);

    auto running = install_async(entry);
    // Waits until the server has received the request, so the install now holds the slot.
    ASSERT_TRUE(eventually([&] { return server.requests() == 1; }));

    // A second install is refused while the slot is taken and sends no event of its own.
    status second = install_managed_model(control, entry, entry.id, models, events.sink(), options);
    EXPECT_EQ(second.message(), "Un download è già in corso");
    // An id outside the catalogue fails the lookup before the slot is considered.
    auto other = cancel_managed_model(control, entry, "other-model");
    EXPECT_EQ(other.message(), "Modello non presente nel catalogo");
    EXPECT_TRUE(control.is_running());
    EXPECT_EQ(events.size(), 0u);

    // Let the transfer settle into its wait (libcurl's own timers fire in the first ~200 ms), so
    // only the stop callback can end it in time.
    std::this_thread::sleep_for(500ms);
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(cancel_managed_model(control, entry, entry.id).value(), true);
    ASSERT_EQ(running.wait_for(k_cancel_bound), std::future_status::ready) << "the stalled request was not abandoned";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, k_cancel_bound);
    EXPECT_EQ(running.get().message(), "Download annullato dall'utente");
    // /stall never sends a head, so no downloading event comes before cancelled.
    EXPECT_EQ(events.summary(), std::vector<std::string>{"cancelled(0,null)"});
    EXPECT_TRUE(events.slot_taken().back());
    EXPECT_FALSE(control.is_running());
    // Once the slot is released, a further cancel again finds nothing to stop.
    EXPECT_EQ(cancel_managed_model(control, entry, entry.id).value(), false);
    EXPECT_FALSE(server.released()) << "the server never answered";
}

TEST_F(ModelInstall, AHeadAnnouncingTooMuchIsRefusedWithoutWaitingForTheBody) {
    place_old_model();
    auto running = install_async(entry_for("/silent/3000000001"));
    // Well within the stall limit of 60 s: only the head can have decided.
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
    // The refusal comes from Content-Length 3000000001 alone.
    EXPECT_EQ(running.get().message(), "Dimensione del download inattesa");
    EXPECT_EQ(events.summary(), (std::vector<std::string>{"verifying(0,null)", "error(0,null)"}));
    EXPECT_FALSE(fs::exists(partial_file()));
    EXPECT_EQ(read_file(model_file()), k_old);
    EXPECT_FALSE(control.is_running());
    EXPECT_FALSE(server.released()) << "the server never sent a byte of the body";
}

TEST_F(ModelInstall, TheHeadAloneCreatesThePartialFileAndSendsTheFirstEvent) {
    auto entry = entry_for("/silent/1000");
    auto running = install_async(entry);
    // The first event appears while /silent/1000 still holds back every body byte.
    ASSERT_TRUE(eventually([&] { return events.size() == 1; }));
    EXPECT_EQ(events.summary(), std::vector<std::string>{"downloading(0,1000)"});
    std::error_code ec;
    // The partial file already exists, empty, once the head has been received.
    EXPECT_EQ(fs::file_size(partial_file(), ec), 0u);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(server.released()) << "the server never sent a byte of the body";

    EXPECT_EQ(cancel_managed_model(control, entry, entry.id).value(), true);
    ASSERT_EQ(running.wait_for(k_cancel_bound), std::future_status::ready);
    EXPECT_EQ(running.get().message(), "Download annullato dall'utente");
    EXPECT_EQ(events.summary(), (std::vector<std::string>{"downloading(0,1000)", "cancelled(0,null)"}));
    // Cancelling removes the empty partial file as well.
    EXPECT_FALSE(fs::exists(partial_file()));
}

TEST_F(ModelInstall, ATransferThatReceivesNothingForTheStallLimitEnds) {
    struct stall_case {
        std::string route;
        std::vector<std::string> events;
    };
    const stall_case cases[] = {
        {"/stall", {"error(0,null)"}},                                    // no response head
        {"/silent/1000", {"downloading(0,1000)", "error(0,null)"}},       // a head, no body
        {"/pause", {"downloading(0,1000)", "error(0,null)"}},             // part of the body
    };
    // Two seconds keeps each of the three stalls short; the limit also shows up in the message.
    options.stall_limit_seconds = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        event_recorder seen(control);
        auto entry = entry_for(c.route);
        // entry and seen are captured by reference, which holds because wait_for and get finish
        // within this iteration.
        auto running = std::async(std::launch::async, [&] {
            return install_managed_model(control, entry, entry.id, models, seen.sink(), options);
        });
        ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(running.get().message(), "Download interrotto: nessun dato ricevuto per 2 secondi");
        EXPECT_EQ(settled(seen.summary()), c.events);
        EXPECT_TRUE(seen.slot_taken().back());
        EXPECT_FALSE(control.is_running());
        EXPECT_FALSE(fs::exists(partial_file()));
        // No older model was placed here, so no model file may appear either.
        EXPECT_FALSE(fs::exists(model_file()));
    }
    EXPECT_FALSE(server.released()) << "each server stayed silent";
}

TEST_F(ModelInstall, CancelDuringATricklingBodyLeavesTheOlderModel) {
    place_old_model();
    auto entry = entry_for("/trickle");
    auto running = install_async(entry);
    // More than three bytes in the partial file means the transfer is well into the body before
    // cancelling.
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        auto size = fs::file_size(partial_file(), ec);
        return !ec && size > 3;
    }));

    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(cancel_managed_model(control, entry, entry.id).value(), true);
    ASSERT_EQ(running.wait_for(k_cancel_bound), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, k_cancel_bound);
    EXPECT_EQ(running.get().message(), "Download annullato dall'utente");

    auto summary = events.summary();
    // At least verifying, downloading and cancelled; progress events may come in between.
    ASSERT_GE(summary.size(), 3u);
    EXPECT_EQ(summary[0], "verifying(0,null)");
    EXPECT_EQ(summary[1], "downloading(0,null)");
    EXPECT_EQ(summary.back(), "cancelled(0,null)");
    EXPECT_FALSE(fs::exists(partial_file()));
    EXPECT_EQ(read_file(model_file()), k_old);
    EXPECT_FALSE(control.is_running());

    // The slot is free again: the next installation runs.
    EXPECT_TRUE(install(entry_for("/model")).ok());
    EXPECT_EQ(read_file(model_file()), k_body);
}

}  // namespace
}  // namespace velt::model_manager
