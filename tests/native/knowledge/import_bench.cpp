// Benchmark (not a test): importing folders of DOCX files through the import command, cold (every
// text extracted and cached), warm (every file a cache hit) and warm with one file in twenty
// changed, against merely reading and hashing the same bytes (and, beside it, that plus reading the
// cached texts a warm reply carries) and against extracting the texts and writing one flushed
// record per file. The warm import and the floor are medians of three passes. Usage: knowledge_import_bench [files...] (100 500 2000)
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "docx/extract.hpp"
#include "knowledge/cache.hpp"
#include "knowledge/commands.hpp"
#include "knowledge/registry_binding.hpp"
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
    static const char* k_syllables[] = {"ca", "ne", "ri", "to", "lu", "ma", "ser", "vi", "pon", "di", "ga", "te"};
    std::string out;
    for (std::size_t w = 0; w < count; ++w) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const std::size_t length = 1 + (seed >> 60) % 4;
        for (std::size_t k = 0; k < length; ++k) out += k_syllables[(seed >> (8 * k + 20)) % 12];
        out += ' ';
    }
    return out;
}

std::string document_of(std::size_t index) {
    // A mix of sizes: most documents a few pages, every tenth a long one (about 20 KB to 2 MB).
    const std::size_t paragraphs = (index % 10 == 0) ? 3000 : (index % 3 == 0 ? 400 : 60);
    std::uint64_t seed = index + 1;
    std::string body;
    for (std::size_t p = 0; p < paragraphs; ++p) body += docx_builder::paragraph(words(seed, 60));
    return docx_builder::docx(docx_builder::document_xml(body));
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double micros_per_file(double seconds, std::size_t files) { return seconds * 1e6 / static_cast<double>(files); }

// The machine's load averages (1, 5 and 15 minutes), to print beside figures taken on a shared machine.
std::string load_averages() {
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr) return "unknown";
    double one = 0, five = 0, fifteen = 0;
    const int read = std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen);
    std::fclose(f);
    if (read != 3) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
    return text;
}

// The warm passes and the floor are taken this many times and their median kept: on a shared
// machine one pass may lose a processor for a while.
constexpr int k_rounds = 3;

double median_of_rounds(const std::function<double()>& round) {
    std::vector<double> seconds;
    for (int i = 0; i < k_rounds; ++i) seconds.push_back(round());
    std::sort(seconds.begin(), seconds.end());
    return seconds[seconds.size() / 2];
}

struct figures {
    std::size_t files = 0;
    double cold = 0, warm = 0, changed = 0, floor = 0, texts = 0, reference = 0;
};

// One folder of `count` documents (the first `count` of `documents`), imported cold, warm, and warm
// with every twentieth document changed; then the floors, over the same files.
figures run(std::size_t count, const std::vector<std::string>& documents) {
    test::temp_dir temp;
    const auto folder = temp.path() / "Documenti";
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < count; ++i) {
        paths.push_back((folder / ("doc" + std::to_string(i) + ".docx")).string());
        test::write_file(paths.back(), documents[i]);
    }
    shell::plugins::fs_scope scope;
    (void)scope.grant(folder.string(), shell::plugins::grant_kind::recursive);
    const knowledge_commands::knowledge_host host{[&](const std::string& p) { return scope.allows(p); },
                                                 [&](const std::string& p) { return scope.allows_as_spelt(p); },
                                                 [&]() -> result<std::filesystem::path> { return temp.path(); },
                                                 {}};
    if (!knowledge_commands::bind_knowledge_source_folder(host, "bench", folder.string())) std::exit(1);

    // Seconds for one pass over every file; `hits` the number of cache hits it must see. The texts'
    // cache files as the last pass named them.
    std::vector<std::string> cached(count);
    auto pass = [&](std::size_t hits) {
        std::size_t seen = 0;
        const auto start = clock_type::now();
        for (std::size_t i = 0; i < count; ++i) {
            auto r = knowledge_commands::import_docx_for_knowledge(host, paths[i], "bench");
            if (!r) {
                std::fprintf(stderr, "%s: %s\n", paths[i].c_str(), r.message().c_str());
                std::exit(1);
            }
            seen += (*r)["cacheHit"].get<bool>() ? 1 : 0;
            cached[i] = (*r)["cachedTextPath"].get<std::string>();
        }
        const double s = seconds_since(start);
        if (seen != hits) {
            std::fprintf(stderr, "%zu cache hits, expected %zu\n", seen, hits);
            std::exit(1);
        }
        return s;
    };
    figures f;
    f.files = count;
    f.cold = pass(0);
    f.warm = median_of_rounds([&] { return pass(count); });
    std::size_t changed = 0;
    for (std::size_t i = 0; i < count; i += 20, ++changed) test::write_file(paths[i], documents[documents.size() - 1 - i]);
    f.changed = pass(count - changed);

    // Reading and hashing the bytes, as the import must at least do.
    f.floor = median_of_rounds([&] {
        const auto start = clock_type::now();
        for (const auto& p : paths) {
            auto fd = files::open(p, O_RDONLY);
            if (!fd) std::exit(1);
            auto bytes = files::read_up_to(fd->get(), knowledge_commands::k_max_docx_bytes + 1);
            if (!bytes) std::exit(1);
            volatile auto digest = sha256::hex_of(*bytes).size();
            (void)digest;
        }
        return seconds_since(start);
    });
    auto start = clock_type::now();

    // Reading the cached texts, which a warm reply carries (about three times the archives' bytes).
    start = clock_type::now();
    for (const auto& p : cached) {
        auto fd = files::open(p, O_RDONLY);
        if (!fd) std::exit(1);
        auto text = files::read_up_to(fd->get(), knowledge_cache::k_max_text_bytes + 1);
        if (!text) std::exit(1);
        volatile auto size = text->size();
        (void)size;
    }
    f.texts = seconds_since(start);

    // What a cold import cannot avoid: extracting each text and writing one flushed record.
    const auto scratch = temp.path() / "scratch";
    std::filesystem::create_directories(scratch);
    start = clock_type::now();
    for (std::size_t i = 0; i < count; ++i) {
        auto text = docx_extract::extract_docx_text(documents[i]);
        if (!text) std::exit(1);
        files::staged_write plan;
        plan.staging = scratch / ".tmp.part";
        plan.target = scratch / ("r" + std::to_string(i) + ".json");
        plan.flush = true;
        if (!files::write_staged(plan, std::string(400, 'r'))) std::exit(1);
    }
    f.reference = seconds_since(start);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {100, 500, 2000};
    const std::size_t largest = *std::max_element(sizes.begin(), sizes.end());
    // Twice the largest folder: the second half replaces the documents that a pass changes.
    std::vector<std::string> documents;
    for (std::size_t i = 0; i < 2 * largest; ++i) documents.push_back(document_of(i));

    std::printf("per-file cost in microseconds; load average at the start: %s\n", load_averages().c_str());
    std::printf("%6s %10s %10s %12s %12s %10s %12s %10s %10s %10s  %s\n", "files", "cold", "warm", "warm 5%",
                "read+hash", "+text", "extr+write", "warm/r+h", "w/r+h+t", "cold/e+w", "load after");
    std::vector<figures> all;
    for (std::size_t n : sizes) {
        figures f = run(n, documents);
        all.push_back(f);
        std::printf("%6zu %10.1f %10.1f %12.1f %12.1f %10.1f %12.1f %10.2f %10.2f %10.2f  %s\n", n,
                    micros_per_file(f.cold, n), micros_per_file(f.warm, n), micros_per_file(f.changed, n),
                    micros_per_file(f.floor, n), micros_per_file(f.texts, n), micros_per_file(f.reference, n),
                    f.warm / f.floor, f.warm / (f.floor + f.texts), f.cold / f.reference, load_averages().c_str());
        std::fflush(stdout);
    }
    const double first = micros_per_file(all.front().warm, all.front().files);
    const double last = micros_per_file(all.back().warm, all.back().files);
    std::printf("warm per file, %zu -> %zu files: %+.1f%% (goal: within 25%%)\n", all.front().files, all.back().files,
                (last / first - 1.0) * 100.0);
    std::printf("goals: warm/r+h at most 5, cold/e+w at most 1\n");
    return 0;
}
