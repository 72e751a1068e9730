// Benchmark (not a test): hashing a 1 GiB model file against sha256sum, and downloading a 1 GiB
// body from a local HTTPS server against the curl tool fetching the same URL to a file.
//
//   build/tests/model_manager_bench [directory]      (default: a fresh directory under $TMPDIR)
//
// Hashing: best of three, a ratio above 1 means ours is faster; goal at least 0.95.
// Download: ROUNDS rounds, each running in turn the installation (transfer, SHA-256 of every
// byte, the fsync of the finished file and the rename), curl alone writing to a file, `openssl
// dgst -sha256` alone over the 1 GiB file in the page cache, `dd conv=fdatasync` of that file (the
// disk alone), curl followed by `sync --data`, and that followed by sha256sum (the same work done
// one step after the other). Writing and hashing beside the transfer can at best match the slower
// of the transfer and the hashing alone: goal, the installation at most 1.10 times max(curl,
// openssl dgst), best against best. Where the disk syncs 1 GiB more slowly than that, the fsync
// the installation must make sets the floor: the dd figure shows it.

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "model_fixture.hpp"
#include "model/manager.hpp"
#include "support/https_test_server.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace velt;
using seconds = std::chrono::duration<double>;

namespace {

constexpr std::size_t k_block = 1 << 20;
constexpr std::size_t k_blocks = 1024;  // 1 GiB

constexpr int k_rounds = 5;

double best_of_three(const std::function<void()>& run) {
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
        auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, seconds(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// One contender and its times, one per round.
struct timed {
    std::string name;
    std::function<void()> run;
    std::vector<double> times = {};

    double best() const { return *std::min_element(times.begin(), times.end()); }
    double median() const {
        std::vector<double> sorted = times;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
};

void run_interleaved(std::vector<timed>& contenders, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        for (auto& c : contenders) {
            auto start = std::chrono::steady_clock::now();
            c.run();
            c.times.push_back(seconds(std::chrono::steady_clock::now() - start).count());
        }
    }
}

void print_times(const timed& t) {
    const double mib = 1024.0;  // the body is 1 GiB
    std::printf("%-24s best %.3f s (%.0f MiB/s), median %.3f s, rounds:", t.name.c_str(), t.best(), mib / t.best(),
                t.median());
    for (double x : t.times) std::printf(" %.3f", x);
    std::printf("\n");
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
    std::optional<test::temp_dir> temp;  // removed at the end when no directory is given
    fs::path dir;
    if (argc > 1) {
        dir = argv[1];
        fs::create_directories(dir);
    } else {
        dir = temp.emplace().path();
    }
    const std::string block = model_manager::testing::make_body(k_block);
    const fs::path file = dir / "model.bin";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        for (std::size_t i = 0; i < k_blocks; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    shell("cat '" + file.string() + "' > /dev/null");  // both hashers read from the page cache

    std::string digest;
    double ours = best_of_three([&] { digest = model_manager::calculate_sha256(file).value(); });
    double theirs = best_of_three([&] { shell("sha256sum '" + file.string() + "' > /dev/null"); });
    report("calculate_sha256, 1 GiB:", ours, theirs, "sha256sum");

    auto certs = test::make_test_certificates(dir / "certs");
    test::https_test_server server(certs);
    server.routes().Get("/model.bin", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(k_block * k_blocks, "application/octet-stream",
                                 [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     std::size_t at = offset % k_block;
                                     return sink.write(block.data() + at, k_block - at);
                                 });
    });
    server.start();

    model_manager::model_catalogue_entry entry{"bench", "Bench", "model.gguf", server.url("/model.bin"), digest};
    model_manager::download_options options;
    options.ca_file = certs.ca_file;
    model_manager::download_control control;
    const fs::path models = dir / "models";
    const std::string curl = "curl -s --cacert '" + certs.ca_file.string() + "' -o '" + (dir / "curl.bin").string() +
                             "' '" + entry.download_url + "'";
    const std::string sync = " && sync --data '" + (dir / "curl.bin").string() + "'";
    const std::string check = " && sha256sum '" + (dir / "curl.bin").string() + "' > /dev/null";
    // What the disk needs to take 1 GiB from the page cache and sync it, as the installation must.
    const std::string disk =
        "dd status=none bs=1M conv=fdatasync if='" + file.string() + "' of='" + (dir / "dd.bin").string() + "'";

    // One round runs each in turn, so a change in the machine's load touches all of them alike.
    std::vector<timed> downloads = {
        {"install_managed_model",
         [&] {
             fs::remove(models / entry.file_name);
             auto s = model_manager::install_managed_model(control, entry, entry.id, models, {}, options);
             if (!s) {
                 std::cerr << "download failed: " << s.message() << "\n";
                 std::exit(1);
             }
         }},
        {"curl", [&] { shell(curl); }},
        {"openssl dgst -sha256", [&] { shell("openssl dgst -sha256 '" + file.string() + "' > /dev/null"); }},
        {"dd conv=fdatasync", [&] { shell(disk); }},
        {"curl+sync", [&] { shell(curl + sync); }},
        {"curl+sync+sha256sum", [&] { shell(curl + sync + check); }},
    };
    run_interleaved(downloads, k_rounds);
    for (const auto& d : downloads) print_times(d);
    const double mine = downloads[0].best(), wire = downloads[1].best(), hash = downloads[2].best();
    const double disk_alone = downloads[3].best();
    std::printf("download / max(curl, openssl dgst), best: %.3f / %.3f = %.3f (goal at most 1.10)\n", mine,
                std::max(wire, hash), mine / std::max(wire, hash));
    std::printf("download / max(curl, openssl dgst, dd conv=fdatasync), best: %.3f / %.3f = %.3f\n", mine,
                std::max({wire, hash, disk_alone}), mine / std::max({wire, hash, disk_alone}));
    std::printf("download / curl+sync, best: %.3f; download / curl+sync+sha256sum, best: %.3f\n",
                mine / downloads[4].best(), mine / downloads[5].best());

    return 0;
}
