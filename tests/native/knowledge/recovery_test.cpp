/*
 * Tests recovery of a bound source's registered DOCX records. Each result pairs a record with the
 * status of its original (present, missing or unavailable) and with either the verified cached
 * text or a cache error. With cached_texts::missing_originals, only the caches of missing
 * originals are read. The Recovery fixture binds the folder and imports files through the real
 * commands, so the registry and cache on disk are what production would write. The tests then
 * damage files or originals and check the results one document at a time, and check the few cases
 * where the whole call fails.
 */
#include <gtest/gtest.h>

#include "commands_fixture.hpp"
#include "knowledge/recovery.hpp"
#include "knowledge/registry_binding.hpp"

namespace velt::test {
namespace {

using knowledge_recovery::recover_registered_docx_for_folder;

// Combines knowledge_fixture, which supplies host, folder, root(), grant and put_docx, with a
// gtest fixture.
struct Recovery : knowledge_fixture, ::testing::Test {
    // Binds the folder and imports `names` through the commands.
    void import_all(const std::vector<std::string>& names) {
        // The folder is granted first so that the host's scope lets the bind and the imports reach
        // it. A failed ASSERT here returns only from import_all; the test body carries on and
        // fails at its own later checks.
        grant(folder);
        auto bound = knowledge_commands::bind_knowledge_source_folder(host, "k-1", folder.string());
        ASSERT_TRUE(bound.ok()) << bound.message();
        for (const auto& name : names) {
            auto p = put_docx(name, "testo di " + name);
            auto imported = knowledge_commands::import_docx_for_knowledge(host, p.string(), "k-1");
            ASSERT_TRUE(imported.ok()) << imported.message();
        }
    }
};

TEST_F(Recovery, AnUnboundSourceWithoutRecordsIsEmpty) {
    // A source that was never bound and has no records gives an empty list, not an error. Compare
    // the removed binding below, where records still exist.
    auto recovered = recover_registered_docx_for_folder(root(), "mai-vista", folder);
    ASSERT_TRUE(recovered.ok()) << recovered.message();
    EXPECT_TRUE(recovered->empty());
}

TEST_F(Recovery, TextsComeFromTheCacheWhateverHappenedToTheOriginals) {
    import_all({"a.docx", "b.docx", "c.docx"});
    fs::remove(folder / "a.docx");
    fs::remove(folder / "b.docx");
    // b.docx is removed and a directory takes its name, which is reported as "unavailable" rather
    // than "missing".
    fs::create_directory(folder / "b.docx");  // now a directory

    auto recovered = recover_registered_docx_for_folder(root(), "k-1", folder);
    ASSERT_TRUE(recovered.ok()) << recovered.message();
    ASSERT_EQ(recovered->size(), 3u);
    std::map<std::string, std::pair<std::string, std::string>> by_name;
    for (const auto& r : *recovered) {
        // Every result carries exactly one of a text or a cache error, never both and never
        // neither.
        ASSERT_TRUE(r.text.has_value() != r.cacheError.has_value());
        by_name[fs::path(r.record.originalPath).filename()] = {std::string(r.originalStatus), r.text.value_or("")};
    }
    EXPECT_EQ(by_name["a.docx"], (std::pair<std::string, std::string>{"missing", "testo di a.docx"}));
    EXPECT_EQ(by_name["b.docx"], (std::pair<std::string, std::string>{"unavailable", "testo di b.docx"}));
    EXPECT_EQ(by_name["c.docx"], (std::pair<std::string, std::string>{"present", "testo di c.docx"}));
    // Results come back sorted by ascending documentId.
    for (std::size_t i = 1; i < recovered->size(); ++i)
        EXPECT_LT((*recovered)[i - 1].record.documentId, (*recovered)[i].record.documentId);
}

TEST_F(Recovery, ADamagedCacheEntryFailsOnlyItsOwnDocument) {
    import_all({"a.docx", "b.docx"});
    auto records = knowledge_registry::read_docx_records_for_source(root(), "k-1");
    ASSERT_TRUE(records.ok());
    // The test expects recovery to list records in the same order as this registry read, so
    // recovered[0] is the damaged one.
    const auto& damaged = (*records)[0];
    // The cache file now holds text that no longer matches its record, while the original stays on
    // disk.
    write_file(damaged.cachedTextPath, "testo alterato");

    auto recovered = recover_registered_docx_for_folder(root(), "k-1", folder);
    ASSERT_TRUE(recovered.ok()) << recovered.message();
    ASSERT_EQ(recovered->size(), 2u);
    EXPECT_FALSE((*recovered)[0].text.has_value());
    EXPECT_EQ((*recovered)[0].cacheError, "TXT cache danneggiato o non corrispondente");
    EXPECT_EQ((*recovered)[0].originalStatus, "present");
    EXPECT_TRUE((*recovered)[1].text.has_value());

    auto reply = knowledge_recovery::to_json((*recovered)[0]);
    // Checks that "text":null is the first "text" key in the reply and that "cacheError" follows
    // it directly.
    EXPECT_EQ(json::to_compact(reply).find("\"text\":null,\"cacheError\":\"TXT cache"), json::to_compact(reply).find("\"text\""));
}

TEST_F(Recovery, TheWholeCallFailsOnlyForTheSourceOrTheFolder) {
    import_all({"a.docx"});
    const fs::path sub = folder / "sub";
    fs::create_directory(sub);
    // A subfolder of the bound folder is refused; recovery accepts only the exact bound folder.
    auto other = recover_registered_docx_for_folder(root(), "k-1", sub);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.message(), "La cartella non corrisponde alla fonte Knowledge associata");

    // Once the binding file is gone while records remain, the call fails instead of returning an
    // empty list.
    fs::remove(knowledge_registry::source_binding_path(root(), "k-1"));
    auto unbound = recover_registered_docx_for_folder(root(), "k-1", folder);
    ASSERT_FALSE(unbound.ok());
    EXPECT_EQ(unbound.message(), "Associazione Knowledge non presente");

    // A single unparsable file in the registry fails the whole call. rfind with position 0 tests
    // only the message's prefix.
    write_file(root() / "registry-v1" / "doc-rotto.json", "{non json");
    auto broken = recover_registered_docx_for_folder(root(), "k-1", folder);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.message().rfind("Record non valido: ", 0), 0u) << broken.message();
}

}  // namespace
}  // namespace velt::test

namespace velt::test {
namespace {

using knowledge_recovery::cached_texts;

// With the texts of missing originals only, the cache of an original still on disk (or not
// readable as a file) is not opened at all: its damaged entry reports nothing. A missing original
// keeps its verified text or its cache's failure, exactly as in the full recovery.
TEST_F(Recovery, OnlyTheCachesOfMissingOriginalsAreReadWhenAskedSo) {
    // Five documents cover each pairing of the original's state (present, missing, unavailable)
    // with an intact or damaged cache.
    import_all({"a.docx", "b.docx", "c.docx", "d.docx", "e.docx"});
    auto records = knowledge_registry::read_docx_records_for_source(root(), "k-1");
    ASSERT_TRUE(records.ok()) << records.message();
    for (const auto& r : *records) {
        const auto name = fs::path(r.originalPath).filename().string();
        if (name == "a.docx" || name == "c.docx" || name == "e.docx") write_file(r.cachedTextPath, "testo alterato");
    }
    fs::remove(folder / "b.docx");  // missing, cache intact
    fs::remove(folder / "c.docx");  // missing, cache damaged
    fs::remove(folder / "e.docx");
    fs::create_directory(folder / "e.docx");  // unavailable, cache damaged

    struct expected {
        std::string status;
        std::optional<std::string> text;
        std::optional<std::string> cache_error;
    };
    const std::string damaged = "TXT cache danneggiato o non corrispondente";
    // a.docx and e.docx show that a damaged cache is not reported when its original is still on
    // disk or merely unavailable. d.docx shows that even a sound cache loses its text in that
    // mode.
    const std::map<std::string, std::pair<expected, expected>> cases{
        // name: {every record, missing originals only}
        {"a.docx", {{"present", std::nullopt, damaged}, {"present", std::nullopt, std::nullopt}}},
        {"b.docx", {{"missing", "testo di b.docx", std::nullopt}, {"missing", "testo di b.docx", std::nullopt}}},
        {"c.docx", {{"missing", std::nullopt, damaged}, {"missing", std::nullopt, damaged}}},
        {"d.docx", {{"present", "testo di d.docx", std::nullopt}, {"present", std::nullopt, std::nullopt}}},
        {"e.docx", {{"unavailable", std::nullopt, damaged}, {"unavailable", std::nullopt, std::nullopt}}},
    };
    for (auto texts : {cached_texts::every_record, cached_texts::missing_originals}) {
        auto recovered = recover_registered_docx_for_folder(root(), "k-1", folder, texts);
        ASSERT_TRUE(recovered.ok()) << recovered.message();
        ASSERT_EQ(recovered->size(), 5u);
        for (const auto& r : *recovered) {
            const auto name = fs::path(r.record.originalPath).filename().string();
            SCOPED_TRACE(name + (texts == cached_texts::every_record ? " / every record" : " / missing only"));
            // Picks the first expectation for every_record and the second for missing_originals.
            const auto& want = texts == cached_texts::every_record ? cases.at(name).first : cases.at(name).second;
            EXPECT_EQ(r.originalStatus, want.status);
            EXPECT_EQ(r.text, want.text);
            EXPECT_EQ(r.cacheError, want.cache_error);
        }
    }
}

// The reply of a record whose cache was not read names both as null, in the keys' usual places.
TEST_F(Recovery, AnUnreadCacheIsWrittenWithBothNull) {
    import_all({"a.docx"});
    auto recovered = recover_registered_docx_for_folder(root(), "k-1", folder, cached_texts::missing_originals);
    ASSERT_TRUE(recovered.ok()) << recovered.message();
    ASSERT_EQ(recovered->size(), 1u);
    const auto reply = json::to_compact(knowledge_recovery::to_json((*recovered)[0]));
    // Both nulls are expected before originalStatus, which is the last key of the reply.
    const std::string tail = R"(,"text":null,"cacheError":null,"originalStatus":"present"})";
    // Guards the substr below: if reply were shorter, the unsigned subtraction would wrap and
    // substr would throw.
    ASSERT_GE(reply.size(), tail.size());
    EXPECT_EQ(reply.substr(reply.size() - tail.size()), tail) << reply;
}

}  // namespace
}  // namespace velt::test
