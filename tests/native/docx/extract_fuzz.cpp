// libFuzzer target for DOCX text extraction.
//
// An input that starts with 'X' is the rest taken as `word/document.xml` and wrapped in a stored
// entry with a correct CRC-32, so that mutations reach the tokenizer and the walk; any other input
// is handed over as archive bytes. Besides the sanitizers, the target checks what holds for every
// result: texts are valid UTF-8, not blank and without a trailing line feed; messages are valid
// UTF-8; the XML path gives what the walk gives on the bare XML, or the first invalid UTF-8 byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "docx/extract.hpp"
#include "support/docx_builder.hpp"
#include "support/text.hpp"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void check_outcome(const velt::result<std::string>& r) {
    if (r) {
        check(velt::text::is_valid_utf8(*r));
        check(!r->empty() && r->back() != '\n');
        check(!velt::text::trim_white_space(*r).empty());
    } else {
        check(!r.message().empty() && velt::text::is_valid_utf8(r.message()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (!input.empty() && input[0] == 'X') {
        const std::string_view xml = input.substr(1);
        const std::string docx = docx_builder::zip({{"word/document.xml", std::string(xml), docx_builder::method::stored}});
        const auto r = velt::docx_extract::extract_docx_text(docx_builder::bytes_of(docx));
        check_outcome(r);
        if (const auto bad = velt::text::first_invalid_utf8(xml)) {
            check(!r.ok() && r.message() == "Lettura XML fallita: invalid UTF-8 at byte " + std::to_string(*bad));
        } else {
            const auto bare = velt::docx_extract::text_of_document_xml(xml);
            check(bare.ok() == r.ok());
            check(bare.ok() ? *bare == *r : bare.message() == r.message());
        }
        return 0;
    }
    check_outcome(velt::docx_extract::extract_docx_text(
        std::as_bytes(std::span(reinterpret_cast<const char*>(data), size))));
    return 0;
}
