// Writes the seed corpus of the DOCX fuzz target into the directory given as the argument: small
// archives (stored and deflated, a few damaged) and 'X'-prefixed bare XML inputs.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/docx_builder.hpp"

namespace b = docx_builder;

int main(int argc, char** argv) {
    // Returns 2 for a wrong argument count, apart from the 1 returned when a seed cannot be
    // written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    // create_directories leaves an existing directory as it is; this overload throws
    // std::filesystem::filesystem_error when the directory cannot be made.
    std::filesystem::create_directories(dir);

    // Puts run-level markup in one paragraph: a paragraph style, a bold run, a proofErr between
    // runs, preserved spaces, a tab, and breaks and carriage returns in both their empty and
    // open-and-closed forms.
    const std::string run_parts =
        "<w:p><w:pPr><w:pStyle w:val=\"Titolo\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>Ci</w:t></w:r>"
        "<w:proofErr w:type=\"spellStart\"/><w:r><w:t xml:space=\"preserve\">ao </w:t></w:r><w:r><w:tab/>"
        "<w:t>mondo</w:t><w:br/><w:cr></w:cr></w:r></w:p>";
    // Each body brings one feature: paragraphs, a table, a table nested in a cell, entity and
    // character references with multi-byte UTF-8, deletions, field instructions and raw CRs, CDATA
    // with comments and a PI, alternate content with tab stops and moves, and deleted or moved
    // marks.
    const std::vector<std::string> bodies = {
        b::paragraph("Ciao") + b::paragraph("mondo"),
        b::table({{"A", "B"}, {"C", "D"}}),
        "<w:tbl><w:tr><w:tc>" + b::paragraph("a") + b::table({{"b", "c"}}) + b::paragraph("d") +
            "</w:tc></w:tr></w:tbl>",
        run_parts,
        b::paragraph("&amp;lt; &#65;&#x41; &lt;&gt;&apos;&quot; caff\xC3\xA8 \xF0\x9F\x98\x80"),
        "<w:p><w:del><w:r><w:delText>via</w:delText></w:r></w:del><w:r><w:instrText> PAGE "
        "</w:instrText></w:r></w:p><w:p/>" + b::paragraph("a\r\nb\rc&#13;"),
        b::paragraph("x<![CDATA[y]]><!-- c --><?pi q?>z") + "<w:p></w:p >",
        "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr><w:r><mc:AlternateContent>"
        "<mc:Choice Requires=\"wps\">" + b::paragraph("a") + "</mc:Choice><mc:Fallback>" + b::paragraph("a") +
            "</mc:Fallback></mc:AlternateContent><w:t>e</w:t><w:noBreakHyphen/><w:t>x</w:t><w:ptab/></w:r>"
            "<w:moveFrom><w:r><w:t>via</w:t></w:r></w:moveFrom><w:moveTo><w:r><w:t>qui</w:t></w:r></w:moveTo></w:p>",
        "<w:p><w:pPr><w:rPr><w:moveFrom/></w:rPr></w:pPr><w:del><w:r><w:tab/><w:br/><w:noBreakHyphen/></w:r></w:del>"
        "<w:r><w:t>a</w:t></w:r></w:p><w:p><w:pPr><w:rPr><w:del></w:del></w:rPr></w:pPr><w:r><w:t>b</w:t></w:r></w:p>",
    };
    std::vector<std::string> seeds;
    // Each body gives three seeds: a deflated archive, a stored archive and the bare XML after
    // 'X'. The nine bodies therefore give seeds 0 to 26.
    for (const auto& body : bodies) {
        const std::string xml = b::document_xml(body);
        seeds.push_back(b::docx(xml, b::method::deflated));
        seeds.push_back(b::docx(xml, b::method::stored));
        seeds.push_back("X" + xml);
    }
    // Two bare XML inputs meant to be refused: a DOCTYPE with an internal entity, and a body left
    // open that holds an undeclared entity and an upper-case '&#X' reference.
    seeds.push_back("X<!DOCTYPE x [<!ENTITY a \"b\">]><w:document/>");
    seeds.push_back("X<w:document><w:body><w:p><w:t>&nbsp;&#X41;</w:t></w:p>");
    // Both patches act on the same string, so the first damaged seed has a zero CRC and the second
    // has that CRC and also a declared size of 10.
    std::string damaged = b::docx(b::document_xml(b::paragraph("x")));
    b::patch(damaged, "word/document.xml", b::field::crc32, 0);
    seeds.push_back(damaged);
    b::patch(damaged, "word/document.xml", b::field::uncompressed_size, 10);
    seeds.push_back(damaged);

    for (std::size_t i = 0; i < seeds.size(); ++i) {
        // Files are named seed-0, seed-1 and so on, in push order; trunc overwrites the seeds of
        // an earlier run.
        std::ofstream out(dir / ("seed-" + std::to_string(i)), std::ios::binary | std::ios::trunc);
        out.write(seeds[i].data(), static_cast<std::streamsize>(seeds[i].size()));
        if (!out) {
            std::fprintf(stderr, "cannot write seed %zu\n", i);
            return 1;
        }
    }
    return 0;
}
