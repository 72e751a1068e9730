#include <gtest/gtest.h>

#include "commands_fixture.hpp"
#include "knowledge/recovery.hpp"
#include "knowledge/registry_binding.hpp"

namespace velt::test {
namespace {

using knowledge_recovery::recover_registered_docx_for_folder;

struct Recovery : knowledge_fixture, ::testing::Test {
    // Binds the folder and imports `names` through the commands.
    void import_all(const std::vector<std::string>& names) {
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
    auto recovered = recover_registered_docx_for_folder(root(), "mai-vista", folder);
    ASSERT_TRUE(recovered.ok()) << recovered.message();
    EXPECT_TRUE(recovered->empty());
}

TEST_F(Recovery, TextsComeFromTheCacheWhateverHappenedToTheOriginals) {
    import_all({"a.docx", "b.docx", "c.docx"});
    fs::remove(folder / "a.docx");
    fs::remove(folder / "b.docx");
    fs::create_directory(folder / "b.docx");  // now a directory

    auto recovered = recover_registered_docx_for_folder(root(), "k-1", folder);
    ASSERT_TRUE(recovered.ok()) << recovered.message();
    ASSERT_EQ(recovered->size(), 3u);
    std::map<std::string, std::pair<std::string, std::string>> by_name;
    for (const auto& r : *recovered) {
        ASSERT_TRUE(r.text.has_value() != r.cacheError.has_value());
        by_name[fs::path(r.record.originalPath).filename()] = {std::string(r.originalStatus), r.text.value_or("")};
    }
    EXPECT_EQ(by_name["a.docx"], (std::pair<std::string, std::string>{"missing", "testo di a.docx"}));
    EXPECT_EQ(by_name["b.docx"], (std::pair<std::string, std::string>{"unavailable", "testo di b.docx"}));
    EXPECT_EQ(by_name["c.docx"], (std::pair<std::string, std::string>{"present", "testo di c.docx"}));
    for (std::size_t i = 1; i < recovered->size(); ++i)
        EXPECT_LT((*recovered)[i - 1].record.documentId, (*recovered)[i].record.documentId);
}

TEST_F(Recovery, ADamagedCacheEntryFailsOnlyItsOwnDocument) {
    import_all({"a.docx", "b.docx"});
    auto records = knowledge_registry::read_docx_records_for_source(root(), "k-1");
    ASSERT_TRUE(records.ok());
    const auto& damaged = (*records)[0];
    write_file(damaged.cachedTextPath, "testo alterato");

    auto recovered = recover_registered_docx_for_folder(root(), "k-1", folder);
    ASSERT_TRUE(recovered.ok()) << recovered.message();
    ASSERT_EQ(recovered->size(), 2u);
    EXPECT_FALSE((*recovered)[0].text.has_value());
    EXPECT_EQ((*recovered)[0].cacheError, "TXT cache danneggiato o non corrispondente");
    EXPECT_EQ((*recovered)[0].originalStatus, "present");
    EXPECT_TRUE((*recovered)[1].text.has_value());

    auto reply = knowledge_recovery::to_json((*recovered)[0]);
    EXPECT_EQ(json::to_compact(reply).find("\"text\":null,\"cacheError\":\"TXT cache"), json::to_compact(reply).find("\"text\""));
}

TEST_F(Recovery, TheWholeCallFailsOnlyForTheSourceOrTheFolder) {
    import_all({"a.docx"});
    const fs::path sub = folder / "sub";
    fs::create_directory(sub);
    auto other = recover_registered_docx_for_folder(root(), "k-1", sub);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.message(), "La cartella non corrisponde alla fonte Knowledge associata");

    fs::remove(knowledge_registry::source_binding_path(root(), "k-1"));
    auto unbound = recover_registered_docx_for_folder(root(), "k-1", folder);
    ASSERT_FALSE(unbound.ok());
    EXPECT_EQ(unbound.message(), "Associazione Knowledge non presente");

    write_file(root() / "registry-v1" / "doc-rotto.json", "{non json");
    auto broken = recover_registered_docx_for_folder(root(), "k-1", folder);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.message().rfind("Record non valido: ", 0), 0u) << broken.message();
}

}  // namespace
}  // namespace velt::test
