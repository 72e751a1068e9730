// The text cache: entries served only after name, metadata and content verify.
#include <gtest/gtest.h>

#include <unistd.h>

#include "knowledge_cache.hpp"
#include "support/json.hpp"
#include "support/store_fixture.hpp"

namespace velt::knowledge_cache {
namespace {

using test::names_in;
using test::read_file;
using test::snapshot;
using test::write_file;

class Cache : public ::testing::Test {
protected:
    test::store_temp_dir tmp;
    path root = tmp.root();
    path original = tmp.path() / "docs" / "a.docx";
    std::string bytes = "PK\3\4 pretend docx bytes";
    std::string text = "Ciao\nmondo \xC3\xA8";

    void SetUp() override { write_file(original, bytes); }

    path persist_ok(const path& p, std::string_view t) {
        auto r = persist_docx_txt_from_bytes(root, p, bytes, t);
        EXPECT_TRUE(r.ok()) << r.message();
        return r.ok() ? *r : path{};
    }
    std::optional<CachedDocxTxt> lookup(const path& p = {}) {
        auto r = lookup_cached_docx_txt(root, (p.empty() ? original : p).native(), bytes);
        EXPECT_TRUE(r.ok()) << r.message();
        return r.ok() ? *r : std::nullopt;
    }
    std::string verified_error(const path& cached, std::string digest = {}) {
        if (digest.empty()) digest = sha256_bytes(bytes);
        auto r = read_verified_cached_docx_txt(root, original, digest, cached);
        return r.ok() ? "served: " + *r : r.message();
    }
    // An entry written by hand with the given metadata fields and content.
    path hand_entry(std::string_view content, json::value meta, std::string name = {}) {
        if (name.empty()) name = entry_name(sha256_bytes(bytes), sha256_bytes(content));
        path entry = path_directory(root, original.native()) / name;
        write_file(entry / "content.txt", content);
        write_file(entry / "metadata.json", json::to_pretty(meta));
        return entry / "content.txt";
    }
    json::value meta_for(std::string_view content) {
        CacheMetadata m;
        m.originalPath = original.native();
        m.originalBytes = bytes.size();
        m.originalSha256 = sha256_bytes(bytes);
        m.contentSha256 = sha256_bytes(content);
        return to_json(m);
    }
};

TEST_F(Cache, PersistWritesTheStoredFormAndTheSecondImportIsAHit) {
    EXPECT_EQ(sha256_bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_FALSE(lookup().has_value());
    path content = persist_ok(original, text);
    path dir = root / "v1" / sha256_bytes(original.native());
    path entry = dir / entry_name(sha256_bytes(bytes), sha256_bytes(text));
    EXPECT_EQ(content, entry / "content.txt");
    EXPECT_EQ(read_file(content), text);
    EXPECT_EQ(read_file(entry / "metadata.json"),
              "{\n  \"schemaVersion\": 1,\n  \"originalPath\": \"" + original.native() +
                  "\",\n  \"originalFormat\": \"docx\",\n  \"originalBytes\": " + std::to_string(bytes.size()) +
                  ",\n  \"originalSha256\": \"" + sha256_bytes(bytes) + "\",\n  \"contentSha256\": \"" +
                  sha256_bytes(text) + "\"\n}");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{entry.filename().string()});

    auto hit = lookup();
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->text, text);
    EXPECT_EQ(hit->content_path, content);

    auto before = snapshot(root);
    EXPECT_EQ(persist_ok(original, text), content);
    EXPECT_EQ(snapshot(root), before);
    auto served = read_verified_cached_docx_txt(root, original, sha256_bytes(bytes), content);
    ASSERT_TRUE(served.ok()) << served.message();
    EXPECT_EQ(*served, text);
    EXPECT_EQ(lookup_cached_docx_txt(root, original.native(), bytes + "x")->has_value(), false);
}

TEST_F(Cache, TwoPathsGiveTwoPathDirectoriesWithTheSameEntry) {
    path other = tmp.path() / "docs" / "b.docx";
    write_file(other, bytes);
    path a = persist_ok(original, text);
    path b = persist_ok(other, text);
    EXPECT_NE(a.parent_path().parent_path(), b.parent_path().parent_path());
    EXPECT_EQ(a.parent_path().filename(), b.parent_path().filename());
    EXPECT_EQ(read_file(a), read_file(b));
}

TEST_F(Cache, AnEditedEntryIsNeverServedAndIsReplacedThroughASetAsideDirectory) {
    path content = persist_ok(original, text);
    write_file(content, "Ciao\nmondo edited");
    EXPECT_FALSE(lookup().has_value());
    EXPECT_EQ(verified_error(content), "TXT cache danneggiato o non corrispondente");
    EXPECT_EQ(persist_ok(original, text), content);
    EXPECT_EQ(read_file(content), text);
    EXPECT_EQ(names_in(content.parent_path().parent_path()),
              std::vector<std::string>{content.parent_path().filename().string()});
    EXPECT_TRUE(lookup().has_value());
}

TEST_F(Cache, AlteredMetadataOrNameIsNeverServed) {
    struct row {
        std::string name;
        std::function<void(json::value&)> edit;
        std::string rename_to;  // entry directory renamed
        std::string verified;
    };
    const std::vector<row> rows = {
        {"second schema version", [](json::value& m) { m["schemaVersion"] = 2; }, "", "Metadati cache incoerenti con il registro"},
        {"upper-case digest", [&](json::value& m) { m["originalSha256"] = std::string(64, 'A'); }, "",
         "Metadati cache incoerenti con il registro"},
        {"other path", [](json::value& m) { m["originalPath"] = "/elsewhere/a.docx"; }, "", "Metadati cache incoerenti con il registro"},
        {"other size", [](json::value& m) { m["originalBytes"] = 1; }, "", "served"},
        {"format", [](json::value& m) { m["originalFormat"] = "DOCX"; }, "", "Metadati cache incoerenti con il registro"},
        {"renamed entry", [](json::value&) {}, std::string(64, 'b'), "Versione cache non corrispondente agli hash"},
        {"missing key", [](json::value& m) { m.erase("contentSha256"); }, "",
         "Metadati cache non validi: missing field `contentSha256`"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::store_temp_dir fresh;
        root = fresh.root();
        json::value meta = meta_for(text);
        r.edit(meta);
        path content = hand_entry(text, meta, r.rename_to);
        EXPECT_FALSE(lookup().has_value());
        std::string got = verified_error(content);
        EXPECT_EQ(got.substr(0, r.verified.size()), r.verified) << got;
    }
}

TEST_F(Cache, UnknownKeysAreIgnoredAndDuplicateKeysRefused) {
    json::value meta = meta_for(text);
    meta["comment"] = "added by hand";
    path content = hand_entry(text, meta);
    EXPECT_TRUE(lookup().has_value());
    EXPECT_EQ(verified_error(content), "served: " + text);

    std::string pretty = json::to_pretty(meta_for(text));
    std::string dup = pretty.substr(0, pretty.size() - 2) + ",\n  \"originalPath\": \"/x.docx\"\n}";
    write_file(content.parent_path() / "metadata.json", dup);
    EXPECT_FALSE(lookup().has_value());
    EXPECT_EQ(verified_error(content), "Metadati cache non validi: duplicate field `originalPath`");
}

TEST_F(Cache, BlankOrNonUtf8TextIsNeverStoredOrServed) {
    EXPECT_EQ(persist_docx_txt_from_bytes(root, original, bytes, " \n\t\u00a0").message(),
              "Contenuto TXT vuoto o troppo grande");
    path blank = hand_entry("  \n ", meta_for("  \n "));
    EXPECT_FALSE(lookup().has_value());
    EXPECT_EQ(verified_error(blank), "TXT cache vuoto");

    test::store_temp_dir fresh;
    root = fresh.root();
    path bad = hand_entry("ab\xFF", meta_for("ab\xFF"));
    EXPECT_FALSE(lookup().has_value());
    EXPECT_EQ(verified_error(bad), "TXT cache non UTF-8");
}

TEST_F(Cache, SizeLimits) {
    path content = persist_ok(original, text);
    path meta = content.parent_path() / "metadata.json";
    std::string pretty = read_file(meta);
    write_file(meta, pretty + std::string(max_metadata_bytes + 1 - pretty.size(), ' '));
    EXPECT_FALSE(lookup().has_value());
    EXPECT_EQ(verified_error(content), "File cache non sicuro o troppo grande");
    write_file(meta, pretty + std::string(max_metadata_bytes - pretty.size(), ' '));
    EXPECT_EQ(verified_error(content), "served: " + text);

    ASSERT_EQ(::truncate(content.c_str(), static_cast<off_t>(max_text_bytes + 1)), 0);
    EXPECT_FALSE(lookup().has_value());
    EXPECT_EQ(verified_error(content), "File cache non sicuro o troppo grande");
    EXPECT_EQ(persist_docx_txt_from_bytes(root, original, bytes, std::string(max_text_bytes + 1, 'x')).message(),
              "Contenuto TXT vuoto o troppo grande");
}

TEST_F(Cache, SymbolicLinksInTheCache) {
    path content = persist_ok(original, text);
    path entry = content.parent_path();
    path dir = entry.parent_path();
    // The entry directory replaced by a link to an identical copy.
    path copy = tmp.path() / "copy";
    std::filesystem::rename(entry, copy);
    std::filesystem::create_directory_symlink(copy, entry);
    EXPECT_FALSE(lookup().has_value());
    EXPECT_EQ(persist_ok(original, text), content);
    EXPECT_EQ(verified_error(content), "Directory cache non sicura");
    write_file(copy / "content.txt", "changed");
    EXPECT_EQ(persist_docx_txt_from_bytes(root, original, bytes, text).message(), "Cache non valida: percorso non sicuro");

    // The path directory itself a link: used by lookup and persist, refused by the verified read.
    test::store_temp_dir fresh;
    root = fresh.root();
    path real = fresh.path() / "real";
    std::filesystem::create_directories(real);
    std::filesystem::create_directories(root / "v1");
    std::filesystem::create_directory_symlink(real, path_directory(root, original.native()));
    path linked = persist_ok(original, text);
    EXPECT_TRUE(lookup().has_value());
    EXPECT_EQ(verified_error(linked), "Directory cache non sicura");
    (void)dir;
}

TEST_F(Cache, LookupFailuresAndSkippedEntries) {
    path dir = path_directory(root, original.native());
    write_file(dir, "not a directory");
    auto r = lookup_cached_docx_txt(root, original.native(), bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "Lettura indice cache: Not a directory (os error 20)");
    std::filesystem::remove(dir);

    persist_ok(original, text);
    write_file(dir / "stray-file", "x");
    std::filesystem::create_directories(dir / ".tmp-leftover");
    std::filesystem::create_directory_symlink("/", dir / "link");
    auto hit = lookup();
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->text, text);
}

TEST_F(Cache, PersistChecks) {
    write_file(tmp.path() / "docs" / "a.doc", bytes);
    std::filesystem::create_directories(tmp.path() / "docs" / "dir.docx");
    struct row {
        std::string path;
        std::string text;
        std::string error;
    };
    const std::string docs = (tmp.path() / "docs").native();
    const std::vector<row> rows = {
        {"docs/a.docx", text, "Percorso originale non assoluto"},
        {docs + "/missing.docx", text, "Documento originale non disponibile"},
        {docs + "/dir.docx", text, "Documento originale non disponibile"},
        {docs + "/a.doc", text, "Formato originale non DOCX"},
        {original.native(), "", "Contenuto TXT vuoto o troppo grande"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(persist_docx_txt_from_bytes(root, r.path, bytes, r.text).message(), r.error);
    }
    EXPECT_FALSE(std::filesystem::exists(root));
    write_file(root / "v1", "not a directory");
    EXPECT_EQ(persist_docx_txt_from_bytes(root, original, bytes, text).message(),
              "Creazione directory cache: Not a directory (os error 20)");
    EXPECT_EQ(lookup_cached_docx_txt(root, original.native(), bytes).message(),
              "Lettura indice cache: Not a directory (os error 20)");
}

TEST_F(Cache, VerifiedReadChecks) {
    path content = persist_ok(original, text);
    const std::string digest = sha256_bytes(bytes);
    const std::string dir = path_directory(root, original.native()).native();
    struct row {
        std::string root, original, digest, cached;
        std::string error;
    };
    const std::vector<row> rows = {
        {"knowledge-cache", original, digest, content, "Parametri di recupero cache non validi"},
        {root, "a.docx", digest, content, "Parametri di recupero cache non validi"},
        {root, original, std::string(64, 'A'), content, "Parametri di recupero cache non validi"},
        {root, original, digest.substr(1), content, "Parametri di recupero cache non validi"},
        {root, original, digest, dir + "/x/../" + content.parent_path().filename().native() + "/content.txt",
         "Parametri di recupero cache non validi"},
        {root, original, digest, "relative/content.txt", "Parametri di recupero cache non validi"},
        {root, original.native() + ".txt", digest, content, "Formato originale non DOCX"},
        {root, "/docs/\xFF.docx", digest, content, "Percorso originale non UTF-8"},
        {root, original, digest, "/", "Percorso TXT senza directory"},
        {root, original, digest, content.parent_path() / "metadata.json", "TXT esterno alla struttura cache prevista"},
        {root, original, digest, dir + "/content.txt", "TXT esterno alla struttura cache prevista"},
        {root, original, digest, dir + "//" + content.parent_path().filename().native() + "/./content.txt/", "served"},
        {root, original, digest, dir + "/" + std::string(64, 'c') + "/content.txt",
         "Directory cache non disponibile: No such file or directory (os error 2)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.cached);
        auto got = read_verified_cached_docx_txt(r.root, r.original, r.digest, r.cached);
        EXPECT_EQ(got.ok() ? std::string("served") : got.message(), r.error);
    }

    // Another document's path directory.
    path other = tmp.path() / "docs" / "b.docx";
    write_file(other, bytes);
    path other_content = persist_ok(other, text);
    EXPECT_EQ(verified_error(other_content), "TXT esterno alla struttura cache prevista");

    // Not-a-directory in the chain (root a file) and a metadata file that is a directory.
    std::filesystem::remove(content.parent_path() / "metadata.json");
    std::filesystem::create_directory(content.parent_path() / "metadata.json");
    EXPECT_EQ(verified_error(content), "File cache non sicuro o troppo grande");
    std::filesystem::remove(content.parent_path() / "metadata.json");
    EXPECT_EQ(verified_error(content), "File cache non disponibile: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velt::knowledge_cache
