// Throughput of DOCX text extraction on a generated corpus of realistic documents, beside the
// inflate floor (zlib alone inflating the raw deflate bytes of word/document.xml into a buffer of
// its declared size), libdeflate alone, the XML walk alone and, when installed, `pandoc -t plain`
// and `docx2txt` on the same files. The last line gives the ratios to the floor and the peers.
//
//   docx_extract_bench [--docs N] [--reps R] [--external-every K] [--no-external] [--dir D]
//
// Builds N documents (default 200) with 20 KB to 5 MB of text each (log-uniform, fixed seed),
// writes them to D (default: a directory beside the executable) for the external programs, and
// prints MB of extracted text per second. External programs run on every K-th document (default
// 1: all); the same subset is then also timed for extract_docx_text.
#include <libdeflate.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "docx/extract.hpp"
#include "support/docx_builder.hpp"

namespace {

namespace b = docx_builder;
using clock_type = std::chrono::steady_clock;

const char* const k_words[] = {
    "il", "la", "di", "che", "e", "un", "una", "per", "con", "non", "del", "della", "sono", "questo",
    "documento", "relazione", "progetto", "sviluppo", "analisi", "risultati", "attività", "perché",
    "città", "qualità", "l'azienda", "dell'anno", "società", "risorse", "gestione", "obiettivo",
    "clienti", "mercato", "strategia", "processo", "sistema", "dati", "tecnica", "verifica", "fase",
    "Roma", "Milano", "2024", "15%", "€", "n°", "così", "più", "già", "può", "però", "cioè", "R&D",
};

struct doc {
    std::string bytes;
    std::size_t xml_offset = 0, xml_compressed = 0, xml_size = 0;
};

std::string make_text_run(std::mt19937& rng, int n_words) {
    std::string out;
    std::uniform_int_distribution<std::size_t> pick(0, std::size(k_words) - 1);
    for (int i = 0; i < n_words; ++i) {
        if (i) out.push_back(' ');
        out += k_words[pick(rng)];
    }
    return b::escape(out);
}

std::string run(std::mt19937& rng, const std::string& text) {
    std::string props = "<w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" w:cs=\"Calibri\"/>";
    if (rng() % 5 == 0) props += "<w:b/><w:bCs/>";
    if (rng() % 7 == 0) props += "<w:i/>";
    props += "<w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/><w:lang w:val=\"it-IT\"/></w:rPr>";
    return "<w:r w:rsidRPr=\"00B4C2D1\">" + props + "<w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
}

std::string paragraph(std::mt19937& rng, std::size_t& text_bytes) {
    std::string out =
        "<w:p w:rsidR=\"00A1B2C3\" w:rsidRDefault=\"00A1B2C3\" w:rsidP=\"00D4E5F6\"><w:pPr><w:pStyle "
        "w:val=\"Normale\"/><w:spacing w:after=\"120\" w:line=\"276\" w:lineRule=\"auto\"/><w:jc "
        "w:val=\"both\"/></w:pPr>";
    const int runs = 1 + static_cast<int>(rng() % 8);
    for (int r = 0; r < runs; ++r) {
        const std::string text = make_text_run(rng, 3 + static_cast<int>(rng() % 12)) + " ";
        text_bytes += text.size();
        out += run(rng, text);
        if (rng() % 9 == 0) out += "<w:proofErr w:type=\"spellStart\"/>";
        if (rng() % 15 == 0) out += "<w:r><w:tab/></w:r>";
        if (rng() % 40 == 0) out += "<w:bookmarkStart w:id=\"1\" w:name=\"_Ref1\"/><w:bookmarkEnd w:id=\"1\"/>";
    }
    return out + "</w:p>";
}

std::string table(std::mt19937& rng, std::size_t& text_bytes) {
    std::string out = "<w:tbl><w:tblPr><w:tblStyle w:val=\"Grigliatabella\"/><w:tblW w:w=\"0\" "
                      "w:type=\"auto\"/></w:tblPr><w:tblGrid><w:gridCol w:w=\"3000\"/></w:tblGrid>";
    for (int r = 0; r < 4; ++r) {
        out += "<w:tr>";
        for (int c = 0; c < 3; ++c) {
            const std::string text = make_text_run(rng, 1 + static_cast<int>(rng() % 4));
            text_bytes += text.size();
            out += "<w:tc><w:tcPr><w:tcW w:w=\"3000\" w:type=\"dxa\"/></w:tcPr><w:p>" + run(rng, text) +
                   "</w:p></w:tc>";
        }
        out += "</w:tr>";
    }
    return out + "</w:tbl>";
}

doc make_doc(std::mt19937& rng, std::size_t target_text) {
    std::string body;
    std::size_t text_bytes = 0;
    int n = 0;
    while (text_bytes < target_text) {
        body += (++n % 30 == 0) ? table(rng, text_bytes) : paragraph(rng, text_bytes);
    }
    body += "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/></w:sectPr>";
    doc d;
    const std::string xml = b::document_xml(body);
    d.bytes = b::docx(xml);
    d.xml_offset = b::data_at(d.bytes, "word/document.xml");
    d.xml_compressed = b::field_of(d.bytes, "word/document.xml", b::field::compressed_size);
    d.xml_size = b::field_of(d.bytes, "word/document.xml", b::field::uncompressed_size);
    return d;
}

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Best of `reps` passes of `f` over the chosen documents.
template <class F>
double best_time(int reps, F&& f) {
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = clock_type::now();
        f();
        best = std::min(best, seconds_since(t0));
    }
    return best;
}

bool have(const char* program) {
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows at once when written to a file
    int n_docs = 200, reps = 3, every = 1;
    bool external = true;
    std::filesystem::path dir = std::filesystem::path(argv[0]).parent_path() / "docx_bench_corpus";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--docs" && i + 1 < argc) n_docs = std::atoi(argv[++i]);
        else if (a == "--reps" && i + 1 < argc) reps = std::atoi(argv[++i]);
        else if (a == "--external-every" && i + 1 < argc) every = std::max(1, std::atoi(argv[++i]));
        else if (a == "--no-external") external = false;
        else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }

    std::mt19937 rng(20240611);
    std::vector<doc> docs;
    std::size_t total_xml = 0;
    const auto t_build = clock_type::now();
    for (int i = 0; i < n_docs; ++i) {
        const double lo = std::log(20e3), hi = std::log(5e6);
        const double t = n_docs > 1 ? static_cast<double>(i) / (n_docs - 1) : 0.0;
        docs.push_back(make_doc(rng, static_cast<std::size_t>(std::exp(lo + t * (hi - lo)))));
        total_xml += docs.back().xml_size;
    }
    std::printf("corpus: %d documents, %.1f MB of document.xml, built in %.1f s\n", n_docs, total_xml / 1e6,
                seconds_since(t_build));

    // Per document, interleaved so that a busy machine slows them all alike: the extraction; the
    // inflate floor, zlib alone inflating the raw deflate bytes of word/document.xml into a buffer
    // of the declared size; libdeflate alone on the same bytes; and the walk alone on the inflated
    // XML. Each is the best of `reps` runs; the sums are reported. The floor's buffer is made
    // before its timing starts, so the floor holds nothing but the inflate.
    std::size_t total_text = 0;
    double t_extract = 0, t_zlib = 0, t_libdeflate = 0, t_walk = 0;
    std::vector<double> per_doc_extract;
    std::string xml;
    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    for (const doc& d : docs) {
        auto r = velt::docx_extract::extract_docx_text(b::bytes_of(d.bytes));
        if (!r) {
            std::fprintf(stderr, "extraction failed: %s\n", r.message().c_str());
            return 1;
        }
        total_text += r->size();
        const double te = best_time(reps, [&] {
            if (!velt::docx_extract::extract_docx_text(b::bytes_of(d.bytes))) std::abort();
        });
        per_doc_extract.push_back(te);
        t_extract += te;
        xml.assign(d.xml_size, '\0');
        const char* raw = d.bytes.data() + d.xml_offset;
        t_zlib += best_time(reps, [&] {
            z_stream z{};
            inflateInit2(&z, -15);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw));
            z.avail_in = static_cast<uInt>(d.xml_compressed);
            z.next_out = reinterpret_cast<Bytef*>(xml.data());
            z.avail_out = static_cast<uInt>(xml.size());
            if (inflate(&z, Z_FINISH) != Z_STREAM_END || z.total_out != d.xml_size) std::abort();
            inflateEnd(&z);
        });
        t_libdeflate += best_time(reps, [&] {
            std::size_t got = 0;
            if (libdeflate_deflate_decompress(inflater, raw, d.xml_compressed, xml.data(), xml.size(), &got) !=
                    LIBDEFLATE_SUCCESS ||
                got != d.xml_size)
                std::abort();
        });
        t_walk += best_time(reps, [&] {
            if (!velt::docx_extract::text_of_document_xml(xml)) std::abort();
        });
    }
    libdeflate_free_decompressor(inflater);

    std::printf("extracted text: %.1f MB\n", total_text / 1e6);
    const auto line = [&](const char* name, double t) {
        std::printf("%-34s %8.3f s %8.1f MB text/s %8.1f MB xml/s %7.2fx the floor\n", name, t,
                    total_text / 1e6 / t, total_xml / 1e6 / t, t / t_zlib);
    };
    line("extract_docx_text", t_extract);
    line("inflate floor (zlib)", t_zlib);
    line("  libdeflate alone", t_libdeflate);
    line("  the XML walk alone", t_walk);
    char head[128];
    std::snprintf(head, sizeof head, "summary: extract_docx_text %.2fx the zlib inflate floor", t_extract / t_zlib);
    std::string summary = head;
    if (!external) {
        std::printf("%s\n", summary.c_str());
        return 0;
    }

    // External programs on the written files (every `every`-th document), one process per file.
    std::filesystem::create_directories(dir);
    std::vector<std::string> paths;
    std::size_t subset_text = 0;
    for (std::size_t i = 0; i < docs.size(); i += static_cast<std::size_t>(every)) {
        const auto path = dir / ("doc-" + std::to_string(i) + ".docx");
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(docs[i].bytes.data(), static_cast<std::streamsize>(docs[i].bytes.size()));
        paths.push_back(path.string());
        subset_text += velt::docx_extract::extract_docx_text(b::bytes_of(docs[i].bytes))->size();
    }
    double t_subset = 0;
    for (std::size_t i = 0; i < docs.size(); i += static_cast<std::size_t>(every)) t_subset += per_doc_extract[i];
    std::printf("external subset: %zu documents, %.1f MB of text; extract_docx_text %.1f MB text/s\n",
                paths.size(), subset_text / 1e6, subset_text / 1e6 / t_subset);
    const struct {
        const char* name;
        const char* command;
    } tools[] = {{"pandoc", "pandoc -t plain '%s' -o /dev/null"}, {"docx2txt", "docx2txt '%s' - >/dev/null"}};
    for (const auto& tool : tools) {
        if (!have(tool.name)) {
            std::printf("%-34s not installed\n", tool.name);
            continue;
        }
        const auto t0 = clock_type::now();
        for (const auto& path : paths) {
            char cmd[4096];
            std::snprintf(cmd, sizeof cmd, tool.command, path.c_str());
            if (std::system(cmd) != 0) std::fprintf(stderr, "%s failed on %s\n", tool.name, path.c_str());
        }
        const double t = seconds_since(t0);
        std::printf("%-34s %8.3f s %8.1f MB text/s  (extract_docx_text is %.1fx faster)\n", tool.name, t,
                    subset_text / 1e6 / t, t / t_subset);
        summary += std::string(", ") + tool.name + " " + std::to_string(static_cast<long>(t / t_subset + 0.5)) +
                   "x slower";
    }
    std::printf("%s\n", summary.c_str());
    return 0;
}
