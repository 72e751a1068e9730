#pragma once
// A restricted XML pull tokenizer for the main part of a DOCX package.
//
// It turns UTF-8 text into a stream of events, one per call of `next()`:
//   start      `<name ...>`            the name is pushed on the stack of open elements
//   empty      `<name .../>`           one event, never a start and an end
//   end        `</name>` (blanks allowed before `>`); must match the innermost open element
//   text       raw character data up to the next `<` or `&` (nothing trimmed, no line-end handling)
//   reference  the body of `&...;` (`amp`, `#65`, `#x41`, `nbsp`, ...), not resolved here
//   doctype    `<!DOCTYPE` (any case) was met: the tokenizer stops there, nothing of it is read
//   eof        end of input; elements still open are not an error
//   error      a well-formedness fault; `error_text()` describes it
// Comments (checked: no `--` inside), processing instructions, the XML declaration and CDATA
// sections are consumed and produce no event. Attributes are skipped, never interpreted. No DTD is
// read, so no entity can be declared, loaded or expanded.
//
// After doctype, eof or error every further call returns the same event. The event's `value`
// points into the input, which must outlive the tokenizer. Each byte is examined a bounded number
// of times (linear time); nesting depth costs 4 bytes of stack memory per level and no recursion.
// Inputs of 4 GiB or more are refused with an error. A tokenizer is not shared between threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velt::docx_extract::xml {

enum class event_kind { start, empty, end, text, reference, doctype, eof, error };

struct event {
    event_kind kind;
    std::string_view value;  // element name, raw text or reference body; empty otherwise
};

// `utf8` for an error text: as it is up to 64 bytes, else cut at a character boundary + "...".
std::string shown(std::string_view utf8);

class tokenizer {
public:
    explicit tokenizer(std::string_view input);

    event next();

    // Description of the fault after an error event (English, with the byte offset).
    const std::string& error_text() const { return m_error; }

private:
    event fail(std::string text);
    event content();                  // text or a reference
    std::optional<event> markup();    // "<!", "<?" or a final '<'; nullopt: something ignored was consumed
    std::optional<event> declaration();  // after "<!"
    std::size_t next_of(char c, std::size_t& cached);
    // The name written from `start`; nullopt after an error event was set.
    std::optional<std::string_view> tag_name(std::size_t start, const char* missing, const char* invalid);
    event end_tag();
    event start_tag();
    std::string_view name_at(std::uint32_t offset) const;

    std::string_view m_in;
    std::size_t m_pos = 0;
    // Cached positions of the next '<' and '&' (npos: none left; npos - 1: not searched yet).
    std::size_t m_next_lt = std::string_view::npos - 1;
    std::size_t m_next_amp = std::string_view::npos - 1;
    std::vector<std::uint32_t> m_open;  // offsets of the names of the open elements
    event m_final{event_kind::eof, {}};
    bool m_done = false;
    std::string m_error;
};

}  // namespace velt::docx_extract::xml
