/*
 * Tests the step that turns a DOCX's bytes into a cached text and a registry record. It checks
 * that arguments are refused before anything is written, that the same bytes hit the cache, that
 * new bytes get a new cache file under the same document id, that a blank document leaves the
 * store untouched, and what the reply looks like. Every call goes through the ImportPipeline
 * fixture, which writes the bytes to a real file first so that the path the pipeline checks
 * matches what it imports.
 */
#include <gtest/gtest.h>

#include "commands_fixture.hpp"
#include "knowledge/import.hpp"
#include "knowledge/registry.hpp"

namespace velt::test {
namespace {

using knowledge_import::import_and_register_docx_from_bytes;

// Each test gets its own temporary directory, and the store root is derived from it too, so no
// test sees another's cache or registry.
struct ImportPipeline : ::testing::Test {
    temp_dir temp;
    fs::path docx = temp.path() / "Documenti" / "a.docx";
    // The parent folder must exist before import writes a.docx into it.
    void SetUp() override { fs::create_directories(docx.parent_path()); }
    // The pipeline works on the bytes it is given; the file need only exist (a regular file).
    result<knowledge_import::registered_knowledge_docx> import(std::string_view source, const std::string& bytes) {
        write_file(docx, bytes);
        return import_and_register_docx_from_bytes(store_root(temp), std::string(source), docx, bytes);
    }
};

TEST_F(ImportPipeline, ArgumentChecksComeBeforeTheCacheIsTouched) {
    const std::string bytes = simple_docx("ciao");
    // Each row breaks exactly one argument: a source id of whitespace only, a relative original
    // path, or a path holding a byte that is not UTF-8.
    struct row {
        const char* source;
        fs::path path;
        const char* message;
    } cases[] = {
        {" \n\t", docx, "ID fonte Knowledge mancante"},
        {"k-1", "relativo/a.docx", "Percorso originale non assoluto"},
        {"k-1", fs::path("/tmp/\xff.docx"), "Percorso originale non UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto imported = import_and_register_docx_from_bytes(store_root(temp), c.source, c.path, bytes);
        ASSERT_FALSE(imported.ok());
        EXPECT_EQ(imported.message(), c.message);
        // The store root not existing at all shows that the checks ran before any cache directory
        // was created.
        EXPECT_FALSE(fs::exists(store_root(temp)));
    }
}

TEST_F(ImportPipeline, TheSameBytesHitTheCacheAndChangedBytesKeepTheDocumentId) {
    const std::string first = simple_docx("prima versione");
    // The spaces in " k-1 " are kept on purpose; the registry read below must use the same
    // spelling to find the record.
    auto a = import(" k-1 ", first);
    ASSERT_TRUE(a.ok()) << a.message();
    EXPECT_FALSE(a->cacheHit);
    EXPECT_EQ(a->text, "prima versione");
    EXPECT_EQ(a->sourceId, " k-1 ");  // passed on untrimmed

    // The cache tree is taken before the second import so that a hit can be shown to write
    // nothing.
    const auto before = snapshot(store_root(temp) / "v1");
    auto b = import(" k-1 ", first);
    ASSERT_TRUE(b.ok()) << b.message();
    EXPECT_TRUE(b->cacheHit);
    EXPECT_EQ(b->cachedTextPath, a->cachedTextPath);
    EXPECT_EQ(b->documentId, a->documentId);
    EXPECT_EQ(snapshot(store_root(temp) / "v1"), before) << "a hit writes nothing to the cache";

    // New bytes under the same source and path: a miss, a new cache file and a new hash, but the
    // documentId stays the same.
    auto c = import(" k-1 ", simple_docx("seconda versione"));
    ASSERT_TRUE(c.ok()) << c.message();
    EXPECT_FALSE(c->cacheHit);
    EXPECT_EQ(c->text, "seconda versione");
    EXPECT_EQ(c->documentId, a->documentId);
    EXPECT_NE(c->cachedTextPath, a->cachedTextPath);
    EXPECT_NE(c->originalSha256, a->originalSha256);
    auto records = knowledge_registry::read_docx_records_for_source(store_root(temp), " k-1 ");
    ASSERT_TRUE(records.ok());
    // The re-import replaces the source's single record rather than adding a second one, and the
    // record now points at the new cache file.
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ((*records)[0].cachedTextPath, c->cachedTextPath.native());
}

TEST_F(ImportPipeline, ABlankDocumentChangesNothing) {
    auto imported = import("k-1", simple_docx("   "));
    ASSERT_FALSE(imported.ok());
    EXPECT_EQ(imported.message(), "Nessun testo estraibile dal DOCX");
    // The cache directory may be absent or empty; either way no text file was left behind.
    EXPECT_TRUE(!fs::exists(store_root(temp) / "v1") || names_in(store_root(temp) / "v1").empty());
    EXPECT_FALSE(fs::exists(store_root(temp) / "registry-v1"));
}

TEST_F(ImportPipeline, TheReplyKeepsItsKeyOrder) {
    auto imported = import("k-1", simple_docx("è/ü"));
    ASSERT_TRUE(imported.ok()) << imported.message();
    auto reply = knowledge_import::to_json(*imported);
    ASSERT_TRUE(reply.ok());
    std::vector<std::string> keys;
    for (auto it = reply->begin(); it != reply->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "cachedTextPath", "cacheHit", "documentId", "sourceId",
                                              "originalPath", "originalSha256"}));
    // Compact JSON keeps the accented letters and the slash as they are, without escaping them.
    EXPECT_EQ(json::to_compact((*reply)["text"]), "\"è/ü\"");
}

// The reply carries the document's text, often hundreds of kilobytes: it is moved in, never copied.
TEST_F(ImportPipeline, TheReplyTakesTheTextWithoutCopyingIt) {
    auto imported = import("k-1", simple_docx(std::string(100'000, 'a')));
    ASSERT_TRUE(imported.ok()) << imported.message();
    // The buffer's address is taken before the move; 100,000 characters is far too long for a
    // small-string buffer, so an equal address afterwards means the reply holds the same
    // allocation.
    const char* bytes = imported->text.data();
    auto reply = knowledge_import::to_json(std::move(*imported));
    ASSERT_TRUE(reply.ok());
    const auto& text = (*reply)["text"].get_ref<const std::string&>();
    EXPECT_EQ(text.size(), 100'000u);
    EXPECT_EQ(text.data(), bytes);
}

}  // namespace
}  // namespace velt::test
