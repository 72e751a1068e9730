// Benchmark (not a test): hashing a 1 GiB model file against sha256sum, and downloading a 1 GiB
// body from a local HTTPS server against the curl tool fetching the same URL to a file.
//
//   build/tests/model_benchmark [directory]      (default: a fresh directory under $TMPDIR)
//
// Each figure is the best of three runs; a ratio above 1 means ours is faster. Goals: hashing at
// least 0.95, download at least 0.9. The download includes the fsync of the finished file that the
// installation makes and the SHA-256 of every byte; the curl figure is given alone, with a
// `sync --data` of its file, and with that sync and a sha256sum of the file (the same work).

#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include "model_fixture.hpp"
#include "model_manager.hpp"
#include "support/https_test_server.hpp"

namespace fs = std::filesystem;
using namespace velt;
using seconds = std::chrono::duration<double>;

namespace {

constexpr std::size_t BLOCK = 1 << 20;
constexpr std::size_t BLOCKS = 1024;  // 1 GiB

double best_of_three(const std::function<void()>& run) {
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
        auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, seconds(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::cerr << "failed: " << command << "\n";
        std::exit(1);
    }
}

void report(const char* what, double ours, double theirs, const char* other) {
    const double gib = 1024.0 * 1024 * 1024;
    std::printf("%-28s ours %.3f s (%.0f MiB/s), %s %.3f s (%.0f MiB/s), ratio %.3f\n", what, ours,
                gib / ours / 1048576, other, theirs, gib / theirs / 1048576, theirs / ours);
}

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    fs::path dir;
    if (argc > 1) {
        dir = argv[1];
        fs::create_directories(dir);
    } else {
        std::string pattern = (fs::temp_directory_path() / "velt-model-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
    }
    const std::string block = model_manager::testing::make_body(BLOCK);
    const fs::path file = dir / "model.bin";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        for (std::size_t i = 0; i < BLOCKS; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    shell("cat '" + file.string() + "' > /dev/null");  // both hashers read from the page cache

    std::string digest;
    double ours = best_of_three([&] { digest = model_manager::calculate_sha256(file).value(); });
    double theirs = best_of_three([&] { shell("sha256sum '" + file.string() + "' > /dev/null"); });
    report("calculate_sha256, 1 GiB:", ours, theirs, "sha256sum");

    auto certs = test::make_test_certificates(dir / "certs");
    test::https_test_server server(certs);
    server.routes().Get("/model.bin", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(BLOCK * BLOCKS, "application/octet-stream",
                                 [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     std::size_t at = offset % BLOCK;
                                     return sink.write(block.data() + at, BLOCK - at);
                                 });
    });
    server.start();

    model_manager::model_catalogue_entry entry{"bench", "Bench", "model.gguf", server.url("/model.bin"), digest};
    model_manager::download_options options;
    options.ca_file = certs.ca_file;
    model_manager::DownloadControl control;
    const fs::path models = dir / "models";
    double download = best_of_three([&] {
        fs::remove(models / entry.file_name);
        auto s = model_manager::install_managed_model(control, entry, entry.id, models, {}, options);
        if (!s) {
            std::cerr << "download failed: " << s.message() << "\n";
            std::exit(1);
        }
    });
    const std::string curl = "curl -s --cacert '" + certs.ca_file.string() + "' -o '" + (dir / "curl.bin").string() +
                             "' '" + entry.download_url + "'";
    double by_curl = best_of_three([&] { shell(curl); });
    double by_curl_synced = best_of_three([&] { shell(curl + " && sync --data '" + (dir / "curl.bin").string() + "'"); });
    const std::string check = " && sha256sum '" + (dir / "curl.bin").string() + "' > /dev/null";
    double by_curl_checked =
        best_of_three([&] { shell(curl + " && sync --data '" + (dir / "curl.bin").string() + "'" + check); });
    report("download, 1 GiB:", download, by_curl, "curl");
    report("download, 1 GiB (synced):", download, by_curl_synced, "curl+sync");
    report("download, 1 GiB (verified):", download, by_curl_checked, "curl+sync+sha256sum");

    if (argc <= 1) fs::remove_all(dir);
    return 0;
}
