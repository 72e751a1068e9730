// Benchmark (not a test): importing a folder of 500 DOCX files through the import command, cold
// (every text extracted and cached) and warm (every file a cache hit), against merely reading and
// hashing the same bytes. Usage: knowledge_import_bench [files]
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "knowledge_commands.hpp"
#include "shell/plugins/fs_scope.hpp"
#include "support/docx_builder.hpp"
#include "support/files.hpp"
#include "support/sha256.hpp"
#include "support/store_fixture.hpp"

namespace {

using namespace velt;
using clock_type = std::chrono::steady_clock;

// Words drawn from a fixed pseudo-random sequence, so the archives compress like prose does.
std::string words(std::uint64_t& seed, std::size_t count) {
    // Each of the 12 syllables is chosen with a modulo of 12, so every index that is computed
    // stays within this table.
    static const char* k_syllables[] = {"ca", "ne", "ri", "to", "lu", "ma", "ser", "vi", "pon", "di", "ga", "te"};
    std::string out;
    for (std::size_t w = 0; w < count; ++w) {
        // This is a 64-bit linear congruential step; unsigned wraparound is defined, so the same
        // seed always yields the same text.
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        // The top four bits, taken mod 4, give each word 1 to 4 syllables.
        const std::size_t length = 1 + (seed >> 60) % 4;
        // Syllable k reads its own byte of the seed, starting at bit 8k+20, so the syllables
        // within one word vary.
        for (std::size_t k = 0; k < length; ++k) out += k_syllables[(seed >> (8 * k + 20)) % 12];
        out += ' ';
    }
    return out;
}

std::string document_of(std::size_t index) {
    // A mix of sizes: most documents a few pages, every tenth a long one (about 20 KB to 2 MB).
    const std::size_t paragraphs = (index % 10 == 0) ? 3000 : (index % 3 == 0 ? 400 : 60);
    // Adding one keeps document 0 off a zero seed, and reruns build byte-identical files.
    std::uint64_t seed = index + 1;
    std::string body;
    for (std::size_t p = 0; p < paragraphs; ++p) body += docx_builder::paragraph(words(seed, 60));
    return docx_builder::docx(docx_builder::document_xml(body));
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    // With no argument the run uses 500 files.
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500;
    test::store_temp_dir temp;
    const auto folder = temp.path() / "Documenti";
    std::vector<std::string> paths;
    std::uint64_t total_bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string bytes = document_of(i);
        total_bytes += bytes.size();
        paths.push_back((folder / ("doc" + std::to_string(i) + ".docx")).string());
        test::write_file(paths.back(), bytes);
    }
    shell::plugins::fs_scope scope;
    (void)scope.grant(folder.string(), shell::plugins::grant_kind::recursive);
    // Both path checks defer to the scope that was granted the folder above, and the third
    // callback hands back the temporary directory.
    const knowledge_commands::KnowledgeHost host{[&](const std::string& p) { return scope.allows(p); },
                                                 [&](const std::string& p) { return scope.allows_as_spelt(p); },
                                                 [&]() -> result<std::filesystem::path> { return temp.path(); },
                                                 {}};
    // A failed bind ends the run before anything is timed.
    if (!knowledge_commands::bind_knowledge_source_folder(host, "bench", folder.string())) return 1;

    auto pass = [&](const char* name) {
        const auto start = clock_type::now();
        for (const auto& p : paths) {
            auto r = knowledge_commands::import_docx_for_knowledge(host, p, "bench");
            if (!r) {
                std::fprintf(stderr, "%s: %s\n", p.c_str(), r.message().c_str());
                // One failed import aborts the benchmark, so no timing is printed from a partial
                // pass.
                std::exit(1);
            }
        }
        const double s = seconds_since(start);
        std::printf("%-14s %8.3f s  %8.1f files/s\n", name, s, static_cast<double>(count) / s);
        return s;
    };
    std::printf("%zu DOCX files, %.1f MB\n", count, static_cast<double>(total_bytes) / 1e6);
    // The cold pass must run first: it fills the cache that the warm pass then hits for every
    // file.
    pass("cold import");
    const double warm = pass("warm import");

    const auto start = clock_type::now();
    for (const auto& p : paths) {
        auto fd = files::open(p, O_RDONLY);
        if (!fd) return 1;
        // This reads with the same size cap the import uses, one byte past its limit.
        auto bytes = files::read_up_to(fd->get(), knowledge_commands::k_max_docx_bytes + 1);
        if (!bytes) return 1;
        // The volatile store keeps the hash from being optimised away.
        volatile auto digest = sha256::hex_of(*bytes).size();
        (void)digest;
    }
    const double floor = seconds_since(start);
    std::printf("%-14s %8.3f s  %8.1f files/s\n", "read and hash", floor, static_cast<double>(count) / floor);
    // For example, a warm pass of 3 s against 2 s for read-and-hash prints 1.50, exactly at the
    // goal.
    std::printf("warm / read-and-hash: %.2f (goal: at most 1.5)\n", warm / floor);
    return 0;
}
