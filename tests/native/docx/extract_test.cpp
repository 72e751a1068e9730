/*
 * Tests extract_docx_text from start to end on archives and XML built with docx_builder. outcome
 * turns each result into "TEXT:" plus the text or "FAIL:" plus the message, so every case is a
 * single exact string comparison. Case tables cover the text rules (paragraphs, cells, tabs,
 * references, tracked changes, alternate content), whole-document shapes, refusals of the XML,
 * refusals of the archive, where invalid UTF-8 is found, and the size limit. Refusals of the XML
 * are also checked on text_of_document_xml, which reads the bare XML. Further tests cover deep
 * nesting, the tokenizer's event stream and concurrent calls.
 */
#include "docx/extract.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "docx/xml.hpp"
#include "support/docx_builder.hpp"

namespace {

using velt::docx_extract::extract_docx_text;
using velt::docx_extract::k_xml_size_limit;
namespace b = docx_builder;

std::string p(std::string_view text) { return b::paragraph(text); }
// Wraps markup in a run that has no properties; the caller supplies any w:rPr inside inner.
std::string run(std::string_view inner) { return "<w:r>" + std::string(inner) + "</w:r>"; }

// A character as Word writes one from a symbol font or an emoji: the preferred branch names only
// its code point, the fallback holds the character itself.
std::string symbol(std::string_view code_point, std::string_view character) {
    // The Choice holds only a self-closing w16se:symEx and no w:t, so any text the extraction
    // returns for the symbol must come from the Fallback.
    return "<w:r><mc:AlternateContent><mc:Choice Requires=\"w16se\"><w16se:symEx w16se:font=\"Segoe UI Emoji\" "
           "w16se:char=\"" + std::string(code_point) + "\"/></mc:Choice><mc:Fallback><w:t>" + std::string(character) +
           "</w:t></mc:Fallback></mc:AlternateContent></w:r>";
}

// The text or the message, whichever the call gave.
std::string outcome(const std::string& docx) {
    // A success and a failure can never compare equal, because the two prefixes differ and each
    // one ends a different kind of output.
    auto r = extract_docx_text(b::bytes_of(docx));
    return r ? "TEXT:" + *r : "FAIL:" + r.message();
}

// name is only a trace label; body goes inside <w:body> through document_xml and archive; text
// must match the output exactly.
struct text_case {
    const char* name;
    std::string body;  // inside <w:body>
    std::string text;
};

// Expected texts show the joining rules: a paragraph ends with a line feed, cells of a row are
// joined by tabs, paragraphs within one cell by a space, and trailing line feeds are dropped. For
// example, "<w:p/><w:p/>a<w:p></w:p><w:p><w:pPr/></w:p>b<w:p/>" gives "a\n\n\nb". The self-closing
// paragraphs add nothing, while "a" and the two empty paragraphs each end in a line feed. In the
// nested-table case, "d" follows a line feed and not a space, so the end of the inner table stops
// the space joining of the outer cell's paragraphs.
TEST(DocxExtract, DocumentsAndTheirTexts) {
    const std::vector<text_case> cases = {
        {"two paragraphs", p("Ciao") + p("mondo"), "Ciao\nmondo"},
        {"one-row table", b::table({{"A", "B"}}), "A\tB"},
        {"two rows", b::table({{"A", "B"}, {"C", "D"}}) + p("fine"), "A\tB\nC\tD\nfine"},
        {"cell with two paragraphs", "<w:tbl><w:tr><w:tc>" + p("x") + p("y") + "</w:tc><w:tc>" + p("z") +
                                         "</w:tc></w:tr></w:tbl>",
         "x y\tz"},
        {"nested table clears the cell flag",
         "<w:tbl><w:tr><w:tc>" + p("a") + b::table({{"b", "c"}}) + p("d") + "</w:tc><w:tc>" + p("e") +
             "</w:tc></w:tr></w:tbl>",
         "a b\tc\nd\n\te"},
        {"tabs, breaks and carriage returns in both forms",
         "<w:p>" +
             run("<w:t>a</w:t><w:tab/><w:t>b</w:t><w:tab></w:tab><w:t>c</w:t><w:br/><w:t>d</w:t>"
                 "<w:br w:type=\"page\"></w:br><w:t>e</w:t><w:cr/><w:t>f</w:t><w:cr></w:cr><w:t>g</w:t>") +
             "</w:p>",
         "a\tb\tc\nd\ne\nf\ng"},
        {"self-closing paragraphs add nothing, empty ones a line feed",
         "<w:p/><w:p/>" + p("a") + "<w:p></w:p><w:p><w:pPr/></w:p>" + p("b") + "<w:p/>", "a\n\n\nb"},
        {"a self-closing tc adds no tab", "<w:tbl><w:tr><w:tc/>" + std::string("<w:tc>") + p("x") +
                                              "</w:tc></w:tr></w:tbl>",
         "x"},
        {"runs split across elements",
         "<w:p>" + run("<w:t>Ci</w:t>") + "<w:proofErr w:type=\"spellStart\"/><w:bookmarkStart w:id=\"0\"/>" +
             run("<w:rPr><w:b/></w:rPr><w:t>a</w:t>") + "<w:hyperlink>" + run("<w:t>o</w:t>") +
             "</w:hyperlink></w:p>",
         "Ciao"},
        {"deleted text and field instructions are not text",
         "<w:p><w:del>" + run("<w:delText>vecchio</w:delText>") + "</w:del><w:ins>" + run("<w:t>nuovo</w:t>") +
             "</w:ins>" + run("<w:instrText> PAGE </w:instrText>") + "</w:p>",
         "nuovo"},
        {"text outside w:t is ignored", "<w:p>spazio " + run("fuori<w:t>dentro</w:t>fuori") + "</w:p>",
         "dentro"},
        {"references are resolved once", p("&amp;lt;"), "&lt;"},
        {"the five predefined entities", p("&lt;&gt;&amp;&apos;&quot;"), "<>&'\""},
        {"decimal and hexadecimal character references", p("&#65;&#x41;&#0065;&#x1F600;&#233;"),
         "AAA\xF0\x9F\x98\x80\xC3\xA9"},
        {"a reference to U+000D keeps its carriage return", p("a&#13;b&#xD;"), "a\rb\r"},
        {"raw CR LF and lone CR become LF", p("a\r\nb\rc\r\r\nd"), "a\nb\nc\n\nd"},
        {"an undeclared entity outside w:t is skipped",
         "<w:p>&nbsp;&#X41;" + run("&foo;<w:t>x</w:t>") + "</w:p>", "x"},
        {"non-ASCII text", p("Perch\xC3\xA9 cos\xC3\xAC \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"),
         "Perch\xC3\xA9 cos\xC3\xAC \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
        {"CDATA inside w:t is lost", p("a<![CDATA[nascosto <w:t>]]>b"), "ab"},
        {"comments and processing instructions are ignored", p("a<!-- nota - sola -->b<?pi x?>c"), "abc"},
        {"quoted attribute values may hold '>'", "<w:p w:x='1>2'>" + run("<w:t a=\"x>y\">z</w:t>") + "</w:p>",
         "z"},
        {"trailing spaces and tabs stay, only line feeds go",
         p("  inizio") + p("fine \t") + "<w:p>" + run("<w:tab/>") + "</w:p><w:p></w:p><w:p></w:p>",
         "  inizio\nfine \t\n\t"},
        {"'>' and the other quote inside long attribute values",
         "<w:p w:a='x\">y' w:rsidR=\"00A1B2C3\" w:b=\"a value longer than sixteen > bytes\">" +
             run("<w:t w:c=\"'\">z</w:t>") + "</w:p>",
         "z"},
        {"long names with '-' and '.'",
         "<w:p><w:some-long.element-name-here w:x=\"1\">" + run("<w:t>n</w:t>") +
             "</w:some-long.element-name-here></w:p>",
         "n"},
        {"an end tag with blanks before '>' still closes w:p",
         "<w:p>" + run("<w:t>a</w:t>") + "</w:p \r\n\t>" + p("b"), "a\nb"},
        {"only a zero-width space is text", p("\xE2\x80\x8B"), "\xE2\x80\x8B"},
        {"w:t elements nested in other elements keep their text",
         "<w:p><w:sdt><w:sdtContent>" + run("<w:t>x</w:t>") + "</w:sdtContent></w:sdt></w:p>", "x"},
        {"a text box is read once, from its preferred form",
         "<w:p>" + run("<w:t>prima</w:t>") + "<w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing>"
         "<wps:txbx><w:txbxContent>" + p("riquadro") + "</w:txbxContent></wps:txbx></w:drawing></mc:Choice>"
         "<mc:Fallback><w:pict><v:textbox><w:txbxContent><w:p>" + run("<w:tab/><w:t>riquadro</w:t><w:br/>") +
             "</w:p></w:txbxContent></v:textbox></w:pict></mc:Fallback></mc:AlternateContent></w:r>" +
             run("<w:t>dopo</w:t>") + "</w:p>",
         "primariquadro\ndopo"},
        {"alternate content nested in both branches",
         "<mc:AlternateContent><mc:Choice>" + p("a") +
             "<mc:AlternateContent><mc:Choice>" + p("b") + "</mc:Choice><mc:Fallback>" + p("x") +
             "</mc:Fallback></mc:AlternateContent></mc:Choice><mc:Fallback>" + p("y") +
             "<mc:AlternateContent><mc:Choice>" + p("z") + "</mc:Choice><mc:Fallback/></mc:AlternateContent>" +
             p("w") + "</mc:Fallback></mc:AlternateContent>" + p("c"),
         "a\nb\nc"},
        {"a symbol whose preferred form holds only its code point is read from the fallback",
         "<w:p>" + run("<w:t xml:space=\"preserve\">W1: </w:t>") + symbol("2705", "\xE2\x9C\x85") +
             run("<w:t xml:space=\"preserve\">; W2: </w:t>") + symbol("274C", "\xE2\x9D\x8C") + "</w:p>" +
             "<w:p>" + symbol("2460", "\xE2\x91\xA0") + run("<w:t xml:space=\"preserve\"> primo punto</w:t>") +
             "</w:p>",
         "W1: \xE2\x9C\x85; W2: \xE2\x9D\x8C\n\xE2\x91\xA0 primo punto"},
        {"a fallback is read when every choice is empty or self-closing",
         "<w:p><mc:AlternateContent><mc:Choice/><mc:Choice Requires=\"x\"></mc:Choice><mc:Fallback>" +
             run("<w:t>copia</w:t>") + "</mc:Fallback></mc:AlternateContent></w:p>",
         "copia"},
        {"nested alternate content: each fallback judged by its own choices",
         "<mc:AlternateContent><mc:Choice>" + p("a") + "<mc:AlternateContent><mc:Choice/><mc:Fallback>" + p("b") +
             "</mc:Fallback></mc:AlternateContent></mc:Choice><mc:Fallback>" + p("x") +
             "</mc:Fallback></mc:AlternateContent>" +
             "<mc:AlternateContent><mc:Choice><mc:AlternateContent><mc:Choice/><mc:Fallback/></mc:AlternateContent>"
             "</mc:Choice><mc:Fallback>" + p("c") + "</mc:Fallback></mc:AlternateContent>",
         "a\nb\nc"},
        {"a self-closing fallback skips nothing", "<mc:Fallback/>" + p("a") + "<x:Fallback>" + p("b") + "</x:Fallback>",
         "a\nb"},
        {"references inside a fallback are not examined",
         "<mc:Fallback>" + p("&nbsp;&#X41;") + "</mc:Fallback>" + p("a"), "a"},
        {"tab-stop definitions are no tabs",
         "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/><w:tab w:val=\"center\" w:pos=\"4320\">"
         "</w:tab></w:tabs><w:pPrChange><w:pPr><w:tabs><w:tab w:val=\"clear\" w:pos=\"900\"/></w:tabs></w:pPr>"
         "</w:pPrChange></w:pPr>" +
             run("<w:tab/><w:t>a</w:t>") + "</w:p><w:p><w:pPr><w:tabs/></w:pPr>" + run("<w:tab/><w:t>b</w:t>") +
             "</w:p>",
         "\ta\n\tb"},
        {"moved text is read at its new place only",
         "<w:p><w:moveFromRangeStart w:id=\"1\" w:name=\"move1\"/><w:moveFrom w:id=\"2\">" +
             run("<w:t>spostato</w:t>") + "<w:ins>" + run("<w:t>anche</w:t>") + "</w:ins></w:moveFrom>" +
             "<w:moveFromRangeEnd w:id=\"1\"/>" + run("<w:t>fisso</w:t>") + "</w:p><w:p><w:moveTo w:id=\"3\">" +
             run("<w:t>spostato</w:t>") + "</w:moveTo></w:p>",
         "fisso\nspostato"},
        {"a moved paragraph mark leaves its runs as text",
         "<w:p><w:pPr><w:rPr><w:moveFrom w:id=\"4\"/></w:rPr></w:pPr>" + run("<w:t>resta</w:t>") + "</w:p>",
         "resta"},
        {"non-breaking hyphens and absolute tabs in both forms",
         "<w:p>" +
             run("<w:t>e</w:t><w:noBreakHyphen/><w:t>mail</w:t><w:ptab w:relativeTo=\"margin\" "
                 "w:alignment=\"right\" w:leader=\"none\"/><w:t>pag</w:t><w:noBreakHyphen></w:noBreakHyphen>"
                 "<w:t>1</w:t><w:ptab></w:ptab><w:t>2</w:t>") +
             "</w:p>",
         "e\xE2\x80\x91mail\tpag\xE2\x80\x91" "1\t2"},
        {"deleted and moved-away runs give no tabs, breaks or hyphens",
         "<w:p>" + run("<w:t xml:space=\"preserve\">Prima </w:t>") + "<w:del w:id=\"5\">" +
             run("<w:tab/><w:delText>x</w:delText><w:br/><w:noBreakHyphen/><w:ptab/><w:cr/>") +
             "</w:del><w:moveFrom w:id=\"6\">" +
             run("<w:tab></w:tab><w:br></w:br><w:noBreakHyphen></w:noBreakHyphen><w:ptab></w:ptab><w:t>via</w:t>") +
             "</w:moveFrom><w:ins><w:del>" + run("<w:tab/><w:br/>") + "</w:del></w:ins>" +
             run("<w:t>dopo</w:t><w:tab/><w:t>fine</w:t>") + "</w:p>",
         "Prima dopo\tfine"},
        {"a deletion mark in a run's own properties removes nothing",
         "<w:p>" + run("<w:rPr><w:del w:id=\"9\"/></w:rPr><w:tab/><w:t>x</w:t>") + "</w:p>", "\tx"},
        {"a paragraph moved away whole leaves no line behind",
         "<w:p><w:pPr><w:rPr><w:moveFrom w:id=\"1\" w:author=\"a\" w:date=\"2024-01-01T00:00:00Z\"/></w:rPr></w:pPr>"
         "<w:moveFromRangeStart w:id=\"2\" w:name=\"move1\"/><w:moveFrom w:id=\"3\">" +
             run("<w:t>Paragrafo spostato.</w:t>") + "</w:moveFrom><w:moveFromRangeEnd w:id=\"2\"/></w:p>" +
             p("Paragrafo fermo.") +
             "<w:p><w:pPr><w:rPr><w:moveTo w:id=\"4\"/></w:rPr></w:pPr><w:moveTo w:id=\"5\">" +
             run("<w:t>Paragrafo spostato.</w:t>") + "</w:moveTo></w:p>",
         "Paragrafo fermo.\nParagrafo spostato."},
        {"a deleted paragraph mark joins its paragraph to the next",
         "<w:p><w:pPr><w:rPr><w:del w:id=\"1\" w:author=\"a\"></w:del></w:rPr></w:pPr>" +
             run("<w:t xml:space=\"preserve\">Prima </w:t>") + "</w:p>" + p("dopo") + p("fine"),
         "Prima dopo\nfine"},
        {"a deleted paragraph mark in a cell adds no space",
         "<w:tbl><w:tr><w:tc><w:p><w:pPr><w:rPr><w:del/></w:rPr></w:pPr>" + run("<w:t>x</w:t>") + "</w:p>" + p("y") +
             "</w:tc><w:tc>" + p("z") + "</w:tc></w:tr></w:tbl>",
         "xy\tz"},
        {"a deleted mark belongs to its own paragraph, not to one in its text box",
         "<w:p><w:pPr><w:rPr><w:del/></w:rPr></w:pPr>" + run("<w:t>a</w:t>") +
             "<w:r><w:drawing><wps:txbx><w:txbxContent>" + p("b") + p("d") +
             "</w:txbxContent></wps:txbx></w:drawing></w:r></w:p>" + p("c"),
         "ab\nd\nc"},
        {"an earlier state's deletion mark removes nothing",
         "<w:p><w:pPr><w:rPr><w:rPrChange w:id=\"1\"><w:rPr><w:del w:id=\"2\"/></w:rPr></w:rPrChange></w:rPr></w:pPr>" +
             run("<w:t>a</w:t>") + "</w:p>" + p("b"),
         "a\nb"},
    };
    // Every case goes through document_xml and a default-built archive, so differences come only
    // from the body.
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(b::docx(b::document_xml(c.body))), "TEXT:" + c.text);
    }
}

// ns carries the real WordprocessingML URI. The refusals show that the w: prefix is what counts: a
// body under "urn:w" is read, but the same URI under an x: prefix is refused.
TEST(DocxExtract, WholeDocumentShapes) {
    const std::string ns = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
    const std::vector<std::pair<std::string, std::string>> cases = {
        // The declared encoding is ignored: the bytes are UTF-8.
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><w:document " + ns + "><w:body>" + p("caff\xC3\xA8") +
             "</w:body></w:document>",
         "TEXT:caff\xC3\xA8"},
        // A byte order mark before the declaration.
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?><w:document " + ns + "><w:body>" + p("x") + "</w:body></w:document>",
         "TEXT:x"},
        // Text of w:t outside the body is not taken.
        {"<w:document " + ns + "><w:t>prima</w:t><w:body>" + p("dentro") + "</w:body><w:t>dopo</w:t></w:document>",
         "TEXT:dentro"},
        // Two bodies: both are walked.
        {"<w:document " + ns + "><w:body>" + p("a") + "</w:body><w:body>" + p("b") + "</w:body></w:document>",
         "TEXT:a\nb"},
        // A comment and a processing instruction before the root.
        {"<!-- creato a mano --><?mso-application progid=\"x\"?><w:document " + ns + "><w:body>" + p("x") +
             "</w:body></w:document>",
         "TEXT:x"},
    };
    // The trace is the whole XML, since these cases have no names.
    for (const auto& [xml, expected] : cases) {
        SCOPED_TRACE(xml);
        EXPECT_EQ(outcome(b::docx(xml)), expected);
    }
}

// offset_of is found in xml itself, so the expected offset counts bytes of the part, not of the
// archive.
struct refusal {
    const char* name;
    std::string xml;                // the whole word/document.xml
    std::string message;            // exact
    std::string offset_of = {};     // when set, " at byte N" of its first occurrence is appended
};

// body_open never closes its body, so cases built on it reach their own fault before any check for
// a missing body end.
TEST(DocxExtract, RefusalsOfTheXml) {
    const std::string body_open = "<w:document xmlns:w=\"urn:w\"><w:body>";
    const std::vector<refusal> cases = {
        {"undeclared entity inside w:t", b::document_xml(p("a&nbsp;b")), "Entita' XML non supportata: nbsp"},
        {"upper-case X", b::document_xml(p("&#X41;")), "Riferimento XML: malformed character reference '&#X41;'"},
        {"signed reference", b::document_xml(p("&#+65;")), "Riferimento XML: malformed character reference '&#+65;'"},
        {"no digits", b::document_xml(p("&#x;")), "Riferimento XML: malformed character reference '&#x;'"},
        {"zero", b::document_xml(p("&#0;")), "Riferimento XML: character reference '&#0;' is not a Unicode scalar value"},
        {"surrogate", b::document_xml(p("&#xD800;")),
         "Riferimento XML: character reference '&#xD800;' is not a Unicode scalar value"},
        {"beyond U+10FFFF", b::document_xml(p("&#x110000;")),
         "Riferimento XML: character reference '&#x110000;' beyond U+10FFFF"},
        {"huge decimal", b::document_xml(p("&#99999999999999999999;")),
         "Riferimento XML: character reference '&#99999999999999999999;' beyond U+10FFFF"},
        {"DOCTYPE at the start", "<?xml version=\"1.0\"?><!DOCTYPE w:document><w:document/>",
         "DTD non consentito nei DOCX"},
        {"DOCTYPE with an entity expansion subset",
         "<!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;\">]>" +
             b::document_xml(p("&lol2;")),
         "DTD non consentito nei DOCX"},
        {"DOCTYPE in the body, lower case", b::document_xml(p("a") + "<!doctype x>"), "DTD non consentito nei DOCX"},
        {"DOCTYPE outside the body", b::document_xml(p("a")) + "<!DOCTYPE x SYSTEM \"file:///etc/passwd\">",
         "DTD non consentito nei DOCX"},
        {"body left open", body_open + p("a"), "Corpo del documento mancante o incompleto"},
        {"another namespace prefix",
         "<x:document xmlns:x=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><x:body><x:p><x:r>"
         "<x:t>a</x:t></x:r></x:p></x:body></x:document>",
         "Corpo del documento mancante o incompleto"},
        {"no body at all", "<w:document xmlns:w=\"urn:w\"><w:t>a</w:t></w:document>",
         "Corpo del documento mancante o incompleto"},
        {"a self-closing body opens nothing", "<w:document xmlns:w=\"urn:w\"><w:body/></w:document>",
         "Corpo del documento mancante o incompleto"},
        {"only deleted text", b::document_xml("<w:p><w:del>" + run("<w:delText>via</w:delText>") + "</w:del></w:p>"),
         "Nessun testo estraibile dal DOCX"},
        {"only moved-away text",
         b::document_xml("<w:p><w:moveFrom>" + run("<w:t>via</w:t>") + "</w:moveFrom></w:p>"),
         "Nessun testo estraibile dal DOCX"},
        {"only deleted and moved-away hyphens",
         b::document_xml("<w:p><w:del>" + run("<w:noBreakHyphen/>") + "</w:del><w:moveFrom>" +
                         run("<w:noBreakHyphen/>") + "</w:moveFrom></w:p>"),
         "Nessun testo estraibile dal DOCX"},
        {"only a fallback's text, after a choice that gave an empty paragraph",
         b::document_xml("<w:p><mc:AlternateContent><mc:Choice><w:p></w:p></mc:Choice><mc:Fallback>" +
                         run("<w:t>copia</w:t>") + "</mc:Fallback></mc:AlternateContent></w:p>"),
         "Nessun testo estraibile dal DOCX"},
        {"a DOCTYPE inside a fallback", b::document_xml("<mc:Fallback>" + p("a") + "<!DOCTYPE x></mc:Fallback>" + p("b")),
         "DTD non consentito nei DOCX"},
        {"a mismatched end tag inside a fallback", b::document_xml(p("a") + "<mc:Fallback><w:p></w:r></mc:Fallback>"),
         "Errore XML: end tag '</w:r>' does not match '<w:p>'", "</w:r></mc:Fallback>"},
        {"only no-break spaces", b::document_xml(p("\xC2\xA0\xC2\xA0") + p(" \t")), "Nessun testo estraibile dal DOCX"},
        {"only empty paragraphs", b::document_xml("<w:p></w:p><w:p/><w:p><w:r><w:br/></w:r></w:p>"),
         "Nessun testo estraibile dal DOCX"},
        {"empty body", b::document_xml(""), "Nessun testo estraibile dal DOCX"},
        {"mismatched end tag in the body", b::document_xml("<w:p><w:r><w:t>a</w:r></w:t></w:p>"),
         "Errore XML: end tag '</w:r>' does not match '<w:t>'", "</w:r>"},
        {"mismatched end tag outside the body", "<w:document xmlns:w=\"urn:w\"><w:x></w:y><w:body>",
         "Errore XML: end tag '</w:y>' does not match '<w:x>'", "</w:y>"},
        {"end tag with nothing open", b::document_xml(p("a")) + "</x>",
         "Errore XML: end tag '</x>' with no open element", "</x>"},
        {"'--' in a comment in the body", b::document_xml(p("a<!-- x -- y -->")), "Errore XML: '--' inside a comment",
         "-- y"},
        {"'--' in a comment outside the body", "<!-- a--b -->" + b::document_xml(p("a")),
         "Errore XML: '--' inside a comment", "--b"},
        {"comment ending in '--->'", b::document_xml(p("a<!-- x --->")), "Errore XML: '--' inside a comment", "--->"},
        {"bare ampersand inside w:t", b::document_xml(p("Tom & Jerry;")),
         "Errore XML: '&' not followed by a reference closed by ';'", "& J"},
        {"bare ampersand outside w:t", b::document_xml("<w:p>R&D</w:p>" + p("x")),
         "Errore XML: '&' not followed by a reference closed by ';'", "&D"},
        {"empty reference", b::document_xml(p("&;")), "Errore XML: empty reference '&;'", "&;"},
        {"unterminated comment", body_open + "<!-- ", "Errore XML: unterminated comment", "<!--"},
        {"unterminated CDATA", body_open + "<![CDATA[x", "Errore XML: unterminated CDATA section", "<![CDATA["},
        {"unterminated tag", body_open + "<w:p w:a=\"x>", "Errore XML: unterminated tag '<w:p'", "<w:p"},
        {"'<' inside a tag", body_open + "<w:p <w:r>", "Errore XML: '<' inside the tag '<w:p'", "<w:r"},
        {"'<' in an attribute value", body_open + "<w:p w:a=\"<\">",
         "Errore XML: '<' inside an attribute value", "<\""},
        {"'<' in a long attribute value", body_open + "<w:p w:rsidR=\"00A1B2C3\" w:a=\"long value <\">",
         "Errore XML: '<' inside an attribute value", "<\">"},
        {"end tag of a long name that differs late", body_open + "<w:p><w:elementnamelongerthan16a></w:elementnamelongerthan16b>",
         "Errore XML: end tag '</w:elementnamelongerthan16b>' does not match '<w:elementnamelongerthan16a>'",
         "</w:elementnamelongerthan16b"},
        {"a prefix of the open name", body_open + "<w:pPr></w:p>", "Errore XML: end tag '</w:p>' does not match '<w:pPr>'",
         "</w:p>"},
        {"no element name", body_open + "< w:p>", "Errore XML: element name missing after '<'", "< w"},
        {"other markup declaration", body_open + "<!ELEMENT x ANY>", "Errore XML: unsupported markup '<!ELEMENT x ANY>'",
         "<!E"},
        {"malformed end tag", b::document_xml("<w:p></w:p x>"), "Errore XML: malformed end tag '</w:p'", "</w:p x"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected = c.message;
        if (!c.offset_of.empty()) {
            // ASSERT_NE stops the case if the marker is missing, since npos would otherwise become
            // an expected offset.
            const auto at = c.xml.find(c.offset_of);
            ASSERT_NE(at, std::string::npos);
            expected += " at byte " + std::to_string(at);
        }
        EXPECT_EQ(outcome(b::docx(c.xml)), "FAIL:" + expected);
        // The walk on the bare XML agrees with the whole path.
        auto bare = velt::docx_extract::text_of_document_xml(c.xml);
        ASSERT_FALSE(bare.ok());
        EXPECT_EQ(bare.message(), expected);
    }
}

struct archive_case {
    const char* name;
    std::string bytes;
    std::string message;
};

// The body is always the single paragraph "testo"; xml_size below is taken from this same XML.
std::string good_docx(b::method how = b::method::deflated) { return b::docx(b::document_xml(p("testo")), how); }

// archive is taken by value, so the source (for example deflated) stays unpatched and can be
// reused in later cases.
std::string patched(std::string archive, b::field f, std::uint32_t value, b::header where = b::header::both) {
    b::patch(archive, "word/document.xml", f, value, where);
    return archive;
}

TEST(DocxExtract, RefusalsOfTheArchive) {
    std::string flipped = good_docx(b::method::stored);
    // For a stored entry the data is the XML itself, so flipping one bit of the sixth byte keeps
    // the sizes right and only the CRC can catch it.
    flipped[b::data_at(flipped, "word/document.xml") + 5] ^= 0x20;
    std::string broken_deflate = good_docx();
    // Writes 0xFF over the first eight bytes of the deflate stream, which zlib reports as a data
    // error.
    for (std::size_t i = 0; i < 8; ++i) broken_deflate[b::data_at(broken_deflate, "word/document.xml") + i] = '\xFF';
    std::string truncated = good_docx();
    // Cutting the last 30 bytes reaches into the end of the archive, and the expected message
    // shows it is then not recognised as a ZIP at all.
    truncated.resize(truncated.size() - 30);
    // Byte E8 on its own, as Latin-1 writes è, starts a three-byte sequence but is followed by
    // '<'. The expected offset is therefore that of E8, right after "caff".
    const std::string bad_utf8 = b::docx(b::document_xml(p("caff\xE8")));
    // Only the letter case of the name differs; the expected message shows that names are compared
    // exactly.
    const std::string wrong_name = b::zip({{"word/Document.xml", b::document_xml(p("x"))}});

    const std::string deflated = good_docx();
    const std::uint32_t deflated_size = b::field_of(deflated, "word/document.xml", b::field::compressed_size);
    const std::uint32_t xml_size = static_cast<std::uint32_t>(b::document_xml(p("testo")).size());

    // Faults of the XML before bytes that fail the read's checks: the read's fault is the one given.
    const std::string xml_fault = b::document_xml("<w:p></w:r>");
    // The 200,000 spaces put the bad byte far from the XML fault, and the DOCTYPE's 70,000 spaces
    // put it past the first 64 KiB.
    const std::string far_fault = b::document_xml("<w:p></w:r>" + std::string(200'000, ' '));
    const std::string doctype = b::document_xml("<!DOCTYPE x>" + std::string(70'000, ' '));

    const std::vector<archive_case> cases = {
        {"empty input", "", "Archivio DOCX non valido: Not a zip archive"},
        {"invalid UTF-8 after an XML fault", b::docx(xml_fault + "\xFF"),
         "Lettura XML fallita: invalid UTF-8 at byte " + std::to_string(xml_fault.size())},
        {"invalid UTF-8 far after an XML fault", b::docx(far_fault + "\xC3"),
         "Lettura XML fallita: invalid UTF-8 at byte " + std::to_string(far_fault.size())},
        {"invalid UTF-8 after a DOCTYPE", b::docx(doctype + "\xED\xA0\x80"),
         "Lettura XML fallita: invalid UTF-8 at byte " + std::to_string(doctype.size())},
        {"a bad CRC of a part with an XML fault", patched(b::docx(far_fault), b::field::crc32, 7),
         "Lettura XML fallita: CRC error"},
        {"a bad CRC of a part with invalid UTF-8", patched(b::docx(far_fault + "\xFF"), b::field::crc32, 7),
         "Lettura XML fallita: CRC error"},
        {"not a ZIP", "Ciao, non sono un archivio", "Archivio DOCX non valido: Not a zip archive"},
        {"truncated central directory", truncated, "Archivio DOCX non valido: Not a zip archive"},
        {"no word/document.xml", b::zip({{"word/styles.xml", "<w:styles/>"}}), "DOCX privo di word/document.xml"},
        {"the name differs in case", wrong_name, "DOCX privo di word/document.xml"},
        {"encrypted entry", patched(good_docx(), b::field::flags, 1), "DOCX privo di word/document.xml"},
        {"bzip2 method", patched(good_docx(), b::field::method, 12), "DOCX privo di word/document.xml"},
        {"LZMA method", patched(good_docx(), b::field::method, 14), "DOCX privo di word/document.xml"},
        {"local header out of range", patched(good_docx(), b::field::local_offset, 0x7FFFFFF0),
         "DOCX privo di word/document.xml"},
        {"declared size over 32 MiB", patched(good_docx(), b::field::uncompressed_size, k_xml_size_limit + 1),
         "Documento XML troppo grande"},
        {"declared size 4 GiB - 1", patched(good_docx(), b::field::uncompressed_size, 0xFFFFFFFE),
         "Documento XML troppo grande"},
        {"bad CRC field", patched(good_docx(), b::field::crc32, 0x12345678), "Lettura XML fallita: CRC error"},
        {"a flipped byte of a stored entry", flipped, "Lettura XML fallita: CRC error"},
        {"damaged deflate data", broken_deflate, "Lettura XML fallita: Zlib error: data error"},
        {"a deflate stream cut short", patched(deflated, b::field::compressed_size, deflated_size - 10),
         "Lettura XML fallita: Zlib error: data error"},
        {"no deflate data at all", patched(deflated, b::field::compressed_size, 0),
         "Lettura XML fallita: Zlib error: data error"},
        {"a CRC field changed in the central directory only",
         patched(deflated, b::field::crc32, 0x12345678, b::header::central), "Lettura XML fallita: CRC error"},
        {"deflate data declared as stored", patched(deflated, b::field::method, 0, b::header::central),
         "Lettura XML fallita: CRC error"},
        {"stored data declared as deflated", patched(good_docx(b::method::stored), b::field::method, 8, b::header::central),
         "Lettura XML fallita: Zlib error: data error"},
        {"a stored entry shorter than declared",
         patched(good_docx(b::method::stored), b::field::uncompressed_size, xml_size + 1),
         "Lettura XML fallita: Zip archive inconsistent"},
        {"a stored entry longer than declared",
         patched(good_docx(b::method::stored), b::field::uncompressed_size, xml_size - 1),
         "Lettura XML fallita: Zip archive inconsistent"},
        {"a stored entry read past its data", patched(good_docx(b::method::stored), b::field::compressed_size, xml_size + 4),
         "Lettura XML fallita: CRC error"},
        {"invalid UTF-8", bad_utf8,
         "Lettura XML fallita: invalid UTF-8 at byte " + std::to_string(b::document_xml(p("caff")).find("caff") + 4)},
    };
    for (const archive_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.bytes), "FAIL:" + c.message);
    }
}

TEST(DocxExtract, InvalidUtf8IsFoundWhereItStands) {
    // Each bad sequence follows valid text (ASCII and multi-byte); the offset is that of its first byte.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"lone continuation byte", "\x80"},
        {"overlong two-byte form", "\xC0\xAF"},
        {"overlong three-byte form", "\xE0\x80\xAF"},
        {"surrogate", "\xED\xA0\x80"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
        {"byte F5", "\xF5\x80\x80\x80"},
        {"sequence cut by ASCII", "\xE2\x82<"},
        {"byte FF", "\xFF"},
    };
    // Valid two-, three- and four-byte sequences come before each bad one, so the check must step
    // over them before it finds the fault.
    const std::string before = "caff\xC3\xA8 \xE2\x82\xAC \xF0\x9F\x98\x80 and forty more bytes of plain text";
    for (const auto& [name, bad] : cases) {
        // Pads of 0, 1, 17 and 31 bytes move the bad sequence to different alignments.
        for (const std::size_t pad : {0u, 1u, 17u, 31u}) {
            SCOPED_TRACE(std::string(name) + ", padding " + std::to_string(pad));
            const std::string text = std::string(pad, 'x') + before;
            // The trailing "x" keeps the bad sequence away from the end of the text.
            const std::string xml = b::document_xml(p(text + bad + "x"));
            // at is the offset, in the part, of the bad sequence's first byte.
            const std::size_t at = xml.find(text) + text.size();
            EXPECT_EQ(outcome(b::docx(xml)), "FAIL:Lettura XML fallita: invalid UTF-8 at byte " + std::to_string(at));
        }
    }
    // The valid prefix alone is accepted, so each failure above comes from the bad sequence alone.
    EXPECT_EQ(outcome(b::docx(b::document_xml(p(before)))), "TEXT:" + before);
    // Sequences across the 64 KiB pieces that the check reads at a time.
    const std::size_t text_at = b::document_xml(p("Q")).find('Q');
    for (const std::size_t start : {65'533u, 65'534u, 65'535u, 65'536u}) {
        SCOPED_TRACE(start);
        const std::string pad(start - text_at, 'x');
        for (const std::string seq : {"\xF0\x9F\x98\x80", "\xE2\x82\xAC"})
            EXPECT_EQ(outcome(b::docx(b::document_xml(p(pad + seq)))), "TEXT:" + pad + seq);
        // A four-byte sequence cut after three bytes by 'x'; the offset is that of its lead byte,
        // start.
        EXPECT_EQ(outcome(b::docx(b::document_xml(p(pad + "\xF0\x9F\x98x")))),
                  "FAIL:Lettura XML fallita: invalid UTF-8 at byte " + std::to_string(start));
        // è is valid at start, then E2 is followed by '(' (0x28), so the fault is reported at
        // start + 2.
        EXPECT_EQ(outcome(b::docx(b::document_xml(p(pad + "\xC3\xA8\xE2\x28\xA1")))),
                  "FAIL:Lettura XML fallita: invalid UTF-8 at byte " + std::to_string(start + 2));
    }
    // Parts of every length modulo 64, ending in ASCII or not: the check reads no byte past the part
    // (the sanitizer build sees an over-read).
    for (std::size_t pad = 0; pad < 64; ++pad) {
        SCOPED_TRACE(pad);
        // The text opens with è, so it is not pure ASCII. Odd pads add a space after the root, so
        // the part ends in a space instead of '>'.
        const std::string xml = b::document_xml(p("\xC3\xA8" + std::string(pad, 'x'))) + std::string(pad % 2, ' ');
        EXPECT_EQ(outcome(b::docx(xml)), "TEXT:\xC3\xA8" + std::string(pad, 'x'));
    }
}

TEST(DocxExtract, StoredEntriesAndOtherEntriesAreFine) {
    EXPECT_EQ(outcome(good_docx(b::method::stored)), "TEXT:testo");
    // The declared size of a deflated entry is only its limit: the stream gives the part.
    const std::string deflated = good_docx();
    // Declared sizes of 0, 10 and 100,000 are all read correctly, so for a deflated entry the
    // declared size neither cuts nor pads the output.
    for (const std::uint32_t declared : {0u, 10u, 100'000u})
        EXPECT_EQ(outcome(patched(deflated, b::field::uncompressed_size, declared)), "TEXT:testo") << declared;
    // Bytes after the end of the deflate stream are not read.
    const std::uint32_t deflated_size = b::field_of(deflated, "word/document.xml", b::field::compressed_size);
    // Declaring 20 extra compressed bytes changes nothing, since the read stops where the deflate
    // stream ends.
    EXPECT_EQ(outcome(patched(deflated, b::field::compressed_size, deflated_size + 20)), "TEXT:testo");
    // The first of two entries with the same name is the one read.
    const std::string twice = b::zip({{"word/document.xml", b::document_xml(p("primo"))},
                                      {"word/document.xml", b::document_xml(p("secondo"))}});
    // Both entries have the same name; only the first one's text appears.
    EXPECT_EQ(outcome(twice), "TEXT:primo");
}

TEST(DocxExtract, SizeLimitOfThePart) {
    const std::string head = b::document_xml(p("x"));
    // Exactly the limit is accepted.
    std::string exact = head + std::string(k_xml_size_limit - head.size(), ' ');
    EXPECT_EQ(outcome(b::docx(exact)), "TEXT:x");
    // One byte more is refused by its declared size, or by the read when the size lies.
    std::string over = exact + " ";
    EXPECT_EQ(outcome(b::docx(over)), "FAIL:Documento XML troppo grande");
    // With the true size hidden behind a declared size equal to the limit, the read itself refuses
    // the extra byte.
    EXPECT_EQ(outcome(patched(b::docx(over), b::field::uncompressed_size, k_xml_size_limit)),
              "FAIL:Documento XML troppo grande");
    // A small bomb: 40 MiB of spaces inside w:t, declared as 1,000 bytes.
    const std::string bomb = b::document_xml("<w:p><w:r><w:t>" + std::string(40u << 20, ' ') + "</w:t></w:r></w:p>");
    EXPECT_EQ(outcome(patched(b::docx(bomb), b::field::uncompressed_size, 1000)), "FAIL:Documento XML troppo grande");
}

TEST(DocxExtract, DeepNestingAndLongRunsOfMarkup) {
    // 200,000 nested unknown elements around one w:t must still give its text and not a failure.
    constexpr int depth = 200000;
    std::string deep = "<w:p>";
    for (int i = 0; i < depth; ++i) deep += "<x>";
    deep += "<w:t>fondo</w:t>";
    for (int i = 0; i < depth; ++i) deep += "</x>";
    deep += "</w:p>";
    EXPECT_EQ(outcome(b::docx(b::document_xml(deep))), "TEXT:fondo");

    std::string comments;
    // 200,000 empty comments "<!---->" in a row; their empty content holds no '--', so each one is
    // accepted and skipped.
    for (int i = 0; i < depth; ++i) comments += "<!---->";
    EXPECT_EQ(outcome(b::docx(b::document_xml(comments + p("dopo")))), "TEXT:dopo");
}

TEST(DocxExtract, TokenizerEvents) {
    using velt::docx_extract::xml::event_kind;
    // The comment and the CDATA section give no events. A reference gives its name without '&' and
    // ';', and "</a >" gives an end event named "a".
    velt::docx_extract::xml::tokenizer t("<a><b/>x&amp;y&#65;<!--c--><![CDATA[d]]></a >");
    std::vector<std::pair<event_kind, std::string>> got;
    for (;;) {
        auto e = t.next();
        got.emplace_back(e.kind, std::string(e.value));
        // The loop stops on eof or error, so a tokenizer that never ends cannot hang the test.
        if (e.kind == event_kind::eof || e.kind == event_kind::error) break;
    }
    const std::vector<std::pair<event_kind, std::string>> want = {
        {event_kind::start, "a"},     {event_kind::empty, "b"},     {event_kind::text, "x"},
        {event_kind::reference, "amp"}, {event_kind::text, "y"},    {event_kind::reference, "#65"},
        {event_kind::end, "a"},       {event_kind::eof, ""},
    };
    EXPECT_EQ(got, want);
    // Calling next again after eof returns eof again.
    EXPECT_EQ(t.next().kind, event_kind::eof);  // stays at the end
}

TEST(DocxExtract, ConcurrentCallsAgree) {
    const std::string docx = b::docx(b::document_xml(b::table({{"A", "B"}}) + p("Ciao")));
    std::vector<std::string> results(8);
    {
        // Each of the eight threads writes only its own result slot and only reads the shared
        // docx.
        std::vector<std::jthread> threads;
        for (auto& r : results)
            threads.emplace_back([&r, &docx] {
                // 50 calls per thread give the threads time to overlap.
                for (int i = 0; i < 50; ++i) r = outcome(docx);
            });
    }
    // The jthreads join when the inner block closes, so every result has been written before these
    // checks run.
    for (const auto& r : results) EXPECT_EQ(r, "TEXT:A\tB\nCiao");
}

}  // namespace
