// The text cache: entries served only after name, metadata and content verify.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "knowledge/cache.hpp"
#include "support/json.hpp"
#include "support/store_fixture.hpp"

namespace velt::knowledge_cache {
namespace {

using test::names_in;
using test::overwrite_keeping_time;
using test::read_file;
using test::snapshot;
using test::write_file;

// Fixture giving each test a fresh temporary store with the DOCX original already on disk; the
// helpers wrap the three cache calls so a failed call is recorded as a test failure and comes back
// as an empty value instead of stopping the test.
class Cache : public ::testing::Test {
protected:
    test::temp_dir tmp;
    // Initialised from tmp, so tmp must stay declared above root; tests that switch to a fresh
    // store reassign only root, leaving original where it was.
    path root = test::store_root(tmp);
    path original = tmp.path() / "docs" / "a.docx";
    std::string bytes = "PK\3\4 pretend docx bytes";
    std::string text = "Ciao\nmondo \xC3\xA8";

    // The original must exist before any persist, which refuses a missing or non-regular original,
    // as PersistChecks shows.
    void SetUp() override { write_file(original, bytes); }

    // An empty path on failure makes any later comparison of paths fail as well.
    path persist_ok(const path& p, std::string_view t) {
        auto r = persist_docx_txt_from_bytes(root, p, bytes, t);
        EXPECT_TRUE(r.ok()) << r.message();
        return r.ok() ? *r : path{};
    }
    // An empty p stands for the fixture's original. The bytes passed are always the fixture's, not
    // read from p, so the lookup keys on the path as spelt and on those bytes. A miss and an error
    // both come back as nullopt, the error having been reported already.
    std::optional<cached_docx_txt> lookup(const path& p = {}) {
        auto r = lookup_cached_docx_txt(root, (p.empty() ? original : p).native(), bytes);
        EXPECT_TRUE(r.ok()) << r.message();
        return r.ok() ? *r : std::nullopt;
    }
    // Folds both outcomes into one string, "served: " plus the text or the error message, so table
    // rows compare a single value; the digest defaults to that of the fixture's bytes.
    std::string verified_error(const path& cached, std::string digest = {}) {
        if (digest.empty()) digest = sha256_bytes(bytes);
        auto r = read_verified_cached_docx_txt(root, original, digest, cached);
        return r.ok() ? "served: " + *r : r.message();
    }
    // An entry written by hand with the given metadata fields and content.
    path hand_entry(std::string_view content, json::value meta, std::string name = {}) {
        // By default the entry gets the name persist uses for these bytes and this content, so
        // only the metadata can differ from a persisted entry; a given name puts it under any
        // other name.
        if (name.empty()) name = entry_name(sha256_bytes(bytes), sha256_bytes(content));
        path entry = path_directory(root, original.native()) / name;
        write_file(entry / "content.txt", content);
        write_file(entry / "metadata.json", json::to_pretty(meta));
        // The verified read takes the content.txt path, not the entry directory.
        return entry / "content.txt";
    }
    // Schema version and format are left at cache_metadata's defaults, which
    // UnknownKeysAreIgnoredAndDuplicateKeysRefused shows are accepted by both the lookup and the
    // verified read.
    json::value meta_for(std::string_view content) {
        cache_metadata m;
        m.originalPath = original.native();
        m.originalBytes = bytes.size();
        m.originalSha256 = sha256_bytes(bytes);
        m.contentSha256 = sha256_bytes(content);
        return to_json(m);
    }
};

// One entry through its life: a miss on an empty store, the write, a hit, a second persist that
// changes nothing, and a miss for other bytes.
TEST_F(Cache, PersistWritesTheStoredFormAndTheSecondImportIsAHit) {
    EXPECT_EQ(sha256_bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_FALSE(lookup().has_value());
    path content = persist_ok(original, text);
    // The path directory is the digest of the original's path as spelt, under v1; the entry inside
    // is named from the digests of the bytes and of the text.
    path dir = root / "v1" / sha256_bytes(original.native());
    path entry = dir / entry_name(sha256_bytes(bytes), sha256_bytes(text));
    EXPECT_EQ(content, entry / "content.txt");
    EXPECT_EQ(read_file(content), text);
    // Pretty form with two-space indentation, keys in member order and no trailing newline.
    EXPECT_EQ(read_file(entry / "metadata.json"),
              "{\n  \"schemaVersion\": 1,\n  \"originalPath\": \"" + original.native() +
                  "\",\n  \"originalFormat\": \"docx\",\n  \"originalBytes\": " + std::to_string(bytes.size()) +
                  ",\n  \"originalSha256\": \"" + sha256_bytes(bytes) + "\",\n  \"contentSha256\": \"" +
                  sha256_bytes(text) + "\"\n}");
    // Exactly one name in the path directory: no temporary or set-aside directory is left behind
    // by the write.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{entry.filename().string()});

    auto hit = lookup();
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->text, text);
    EXPECT_EQ(hit->content_path, content);

    // Persisting the same text again returns the existing path and leaves every file of the store
    // as it was.
    auto before = snapshot(root);
    EXPECT_EQ(persist_ok(original, text), content);
    EXPECT_EQ(snapshot(root), before);
    auto served = read_verified_cached_docx_txt(root, original, sha256_bytes(bytes), content);
    ASSERT_TRUE(served.ok()) << served.message();
    EXPECT_EQ(*served, text);
    // Other bytes give another original digest, so the lookup succeeds with no value: a miss, not
    // an error.
    EXPECT_EQ(lookup_cached_docx_txt(root, original.native(), bytes + "x")->has_value(), false);
}

TEST_F(Cache, EveryMemberOfTheMetadataIsWrittenAndReadBack) {
    // Every member differs from its default, so a member left out of the field list is lost on
    // the way back and the metadata differ.
    const cache_metadata m{2, "/d/1.docx", "odt", 42, "ab12", "cd34"};
    EXPECT_EQ(json::to_compact(to_json(m)),
              "{\"schemaVersion\":2,\"originalPath\":\"/d/1.docx\",\"originalFormat\":\"odt\",\"originalBytes\":42,"
              "\"originalSha256\":\"ab12\",\"contentSha256\":\"cd34\"}");
    // The round trip through the pretty form gives back an equal struct only if every member is in
    // the field list.
    auto read = parse_metadata(json::to_pretty(to_json(m)));
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(*read, m);
    // A one-element array is refused on its length.
    EXPECT_EQ(parse_metadata("[2]").message(), "invalid length 1, expected struct SavedCacheMetadata with 6 elements");
    // With only schemaVersion present, the first absent member in order, originalPath, is the one
    // named.
    EXPECT_EQ(parse_metadata("{\"schemaVersion\":2}").message(), "missing field `originalPath`");
}

// Same bytes and text under two spellings: the path directories differ, while the entry name,
// taken from the two digests alone, is the same.
TEST_F(Cache, TwoPathsGiveTwoPathDirectoriesWithTheSameEntry) {
    path other = tmp.path() / "docs" / "b.docx";
    write_file(other, bytes);
    path a = persist_ok(original, text);
    path b = persist_ok(other, text);
    EXPECT_NE(a.parent_path().parent_path(), b.parent_path().parent_path());
    EXPECT_EQ(a.parent_path().filename(), b.parent_path().filename());
    EXPECT_EQ(read_file(a), read_file(b));
}

// After a hand edit both lookup and verified read refuse the entry; persisting again puts the text
// back at the same path.
TEST_F(Cache, AnEditedEntryIsNeverServedAndIsReplacedThroughASetAsideDirectory) {
    path content = persist_ok(original, text);
    write_file(content, "Ciao\nmondo edited");
    EXPECT_FALSE(lookup().has_value());
    EXPECT_EQ(verified_error(content), "TXT cache danneggiato o non corrispondente");
    EXPECT_EQ(persist_ok(original, text), content);
    EXPECT_EQ(read_file(content), text);
    // Only the entry itself is left in the path directory, so the set-aside copy of the damaged
    // entry is gone.
    EXPECT_EQ(names_in(content.parent_path().parent_path()),
              std::vector<std::string>{content.parent_path().filename().string()});
    EXPECT_TRUE(lookup().has_value());
}

// Each row writes one entry by hand with one metadata field changed or the directory renamed, then
// checks that lookup misses and what the verified read answers.
TEST_F(Cache, AlteredMetadataOrNameIsNeverServed) {
    struct row {
        std::string name;
        std::function<void(json::value&)> edit;
        std::string rename_to;  // entry directory renamed
        // Expected prefix of verified_error's result; "served" matches any served text.
        std::string verified;
    };
    // The size row is the only one the verified read serves, as that read is given the digest and
    // not the bytes; lookup, which has the bytes, still misses. A directory named 64 'b'
    // characters fails on the name, not the metadata.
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
    // Each row gets a fresh store so entries of earlier rows are not found; the original stays in
    // the fixture's folder.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::temp_dir fresh;
        root = test::store_root(fresh);
        json::value meta = meta_for(text);
        r.edit(meta);
        path content = hand_entry(text, meta, r.rename_to);
        EXPECT_FALSE(lookup().has_value());
        std::string got = verified_error(content);
        // Compared on the prefix, so messages that go on past it still match.
        EXPECT_EQ(got.substr(0, r.verified.size()), r.verified) << got;
    }
}

// An extra key leaves the entry served by both calls; a repeated key makes both refuse it.
TEST_F(Cache, UnknownKeysAreIgnoredAndDuplicateKeysRefused) {
    json::value meta = meta_for(text);
    meta["comment"] = "added by hand";
    path content = hand_entry(text, meta);
    EXPECT_TRUE(lookup().has_value());
    EXPECT_EQ(verified_error(content), "served: " + text);

    std::string pretty = json::to_pretty(meta_for(text));
    // The pretty text ends in a newline and a closing brace, so dropping those two characters
    // leaves the object open for one more member, a second originalPath.
    std::string dup = pretty.substr(0, pretty.size() - 2) + ",\n  \"originalPath\": \"/x.docx\"\n}";
    write_file(content.parent_path() / "metadata.json", dup);
    EXPECT_FALSE(lookup().has_value());
    EXPECT_EQ(verified_error(content), "Metadati cache non validi: duplicate field `originalPath`");
}

// Persist refuses text made only of whitespace, the no-break space included; blank and non-UTF-8
// entries are then written by hand with matching metadata to reach the read-side checks.
TEST_F(Cache, BlankOrNonUtf8TextIsNeverStoredOrServed) {
    EXPECT_EQ(persist_docx_txt_from_bytes(root, original, bytes, " \n\t\u00a0").message(),
              "Contenuto TXT vuoto o troppo grande");
    path blank = hand_entry("  \n ", meta_for("  \n "));
    EXPECT_FALSE(lookup().has_value());
    // Matching digests do not make a blank text servable.
    EXPECT_EQ(verified_error(blank), "TXT cache vuoto");

    test::temp_dir fresh;
    root = test::store_root(fresh);
    path bad = hand_entry("ab\xFF", meta_for("ab\xFF"));
    EXPECT_FALSE(lookup().has_value());
    // The byte 0xFF never occurs in UTF-8, so the content is refused though its digest matches.
    EXPECT_EQ(verified_error(bad), "TXT cache non UTF-8");
}

// Each limit is probed on both sides: one byte over is refused, exactly the limit is served.
TEST_F(Cache, SizeLimits) {
    path content = persist_ok(original, text);
    path meta = content.parent_path() / "metadata.json";
    std::string pretty = read_file(meta);
    // Trailing spaces keep the JSON valid, so only the size decides; were the file 300 bytes and
    // the limit 4096, 3797 spaces would make it 4097 bytes.
    write_file(meta, pretty + std::string(k_max_metadata_bytes + 1 - pretty.size(), ' '));
    EXPECT_FALSE(lookup().has_value());
    EXPECT_EQ(verified_error(content), "File cache non sicuro o troppo grande");
    write_file(meta, pretty + std::string(k_max_metadata_bytes - pretty.size(), ' '));
    EXPECT_EQ(verified_error(content), "served: " + text);

    // truncate lengthens the file with zero bytes; the answer is the size message, not a digest
    // mismatch, so the size is checked first.
    ASSERT_EQ(::truncate(content.c_str(), static_cast<off_t>(k_max_text_bytes + 1)), 0);
    EXPECT_FALSE(lookup().has_value());
    EXPECT_EQ(verified_error(content), "File cache non sicuro o troppo grande");
    // Persist applies the same text limit before writing anything.
    EXPECT_EQ(persist_docx_txt_from_bytes(root, original, bytes, std::string(k_max_text_bytes + 1, 'x')).message(),
              "Contenuto TXT vuoto o troppo grande");
}

// A link in place of the entry directory, or of the path directory, is handled differently by the
// three calls.
TEST_F(Cache, SymbolicLinksInTheCache) {
    path content = persist_ok(original, text);
    path entry = content.parent_path();
    path dir = entry.parent_path();
    // The entry directory replaced by a link to an identical copy.
    path copy = tmp.path() / "copy";
    // The entry moves out of the store intact and a directory link to it takes its place.
    std::filesystem::rename(entry, copy);
    std::filesystem::create_directory_symlink(copy, entry);
    EXPECT_FALSE(lookup().has_value());
    // Persist takes the link to an identical entry as present and returns its path without
    // replacing it: the verified read that follows still finds the link.
    EXPECT_EQ(persist_ok(original, text), content);
    EXPECT_EQ(verified_error(content), "Directory cache non sicura");
    write_file(copy / "content.txt", "changed");
    // Once the linked copy differs, persist refuses instead of replacing the link.
    EXPECT_EQ(persist_docx_txt_from_bytes(root, original, bytes, text).message(), "Cache non valida: percorso non sicuro");

    // The path directory itself a link: used by lookup and persist, refused by the verified read.
    test::temp_dir fresh;
    root = test::store_root(fresh);
    path real = fresh.path() / "real";
    std::filesystem::create_directories(real);
    // v1 must exist before the link can be put where the path directory goes.
    std::filesystem::create_directories(root / "v1");
    std::filesystem::create_directory_symlink(real, path_directory(root, original.native()));
    // Persist writes through the linked path directory into real, and lookup finds the entry
    // there.
    path linked = persist_ok(original, text);
    EXPECT_TRUE(lookup().has_value());
    EXPECT_EQ(verified_error(linked), "Directory cache non sicura");
    (void)dir;
}

// A path directory that is a file is an error for lookup, while unexpected names inside a real
// path directory are passed over.
TEST_F(Cache, LookupFailuresAndSkippedEntries) {
    path dir = path_directory(root, original.native());
    write_file(dir, "not a directory");
    auto r = lookup_cached_docx_txt(root, original.native(), bytes);
    ASSERT_FALSE(r.ok());
    // The OS error's text and number follow the call's own prefix.
    EXPECT_EQ(r.message(), "Lettura indice cache: Not a directory (os error 20)");
    std::filesystem::remove(dir);

    persist_ok(original, text);
    write_file(dir / "stray-file", "x");
    std::filesystem::create_directories(dir / ".tmp-leftover");
    // A stray file, a dot-named leftover directory and a link to / are all skipped; the real entry
    // is still served.
    std::filesystem::create_directory_symlink("/", dir / "link");
    auto hit = lookup();
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->text, text);
}

TEST_F(Cache, PersistChecks) {
    // The .doc file exists, so it fails on format rather than absence; the directory named .docx
    // is reported like a missing file.
    write_file(tmp.path() / "docs" / "a.doc", bytes);
    std::filesystem::create_directories(tmp.path() / "docs" / "dir.docx");
    struct row {
        std::string path;
        std::string text;
        std::string error;
    };
    const std::string docs = (tmp.path() / "docs").native();
    // Rows in check order: relative path, missing file, directory, wrong extension, then empty
    // text for a valid original.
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
    // No refused persist created the store root.
    EXPECT_FALSE(std::filesystem::exists(root));
    write_file(root / "v1", "not a directory");
    // With a file in place of v1, persist and lookup both fail with the OS error under their own
    // prefixes.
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
    // Relative root or original, upper-case or 63-character digests and a cached path with .. or
    // without a leading slash are parameter errors; a doubled slash, a ./ step and a trailing
    // slash are accepted. Then come format, UTF-8, layout and, for an absent entry name, the OS
    // error.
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
    // b.docx's entry lives under its own path directory, so checked against a.docx it is outside
    // the expected layout.
    EXPECT_EQ(verified_error(other_content), "TXT esterno alla struttura cache prevista");

    // Not-a-directory in the chain (root a file) and a metadata file that is a directory.
    std::filesystem::remove(content.parent_path() / "metadata.json");
    std::filesystem::create_directory(content.parent_path() / "metadata.json");
    // A directory where metadata.json should be gets the same message as an oversized file.
    EXPECT_EQ(verified_error(content), "File cache non sicuro o troppo grande");
    std::filesystem::remove(content.parent_path() / "metadata.json");
    // Once it is removed, the OS error of the open is reported instead.
    EXPECT_EQ(verified_error(content), "File cache non disponibile: No such file or directory (os error 2)");
}

// Runs `change` in another process; false when one of its assertions failed.
bool in_other_process(const std::function<void()>& change) {
    return test::run_in_child([&] {
               const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
               const int before = result->total_part_count();
               change();
               for (int i = before; i < result->total_part_count(); ++i) {
                   if (result->GetTestPartResult(i).failed()) return 1;
               }
               return 0;
           }) == 0;
}

// This process remembers the texts it wrote or verified, but a lookup sees whatever another process
// did to the entry since, by any means and within the same clock tick: the outcome is always that of
// verifying the entry afresh.
TEST_F(Cache, ChangesMadeByOtherProcessesAreSeenByTheNextLookup) {
    // The same number of bytes as `text`, valid UTF-8 and not blank: only its digest tells it apart.
    const std::string other = "Ciao\nmondo \xC3\xA9";
    // Equal sizes leave only the content digest to tell the two texts apart.
    ASSERT_EQ(other.size(), text.size());
    // A file of `bytes` put in place of `file` by a rename, with the size and times `file` had.
    auto replace_keeping_time = [&](const path& file, const std::string& bytes) {
        struct ::stat before {};
        ASSERT_EQ(::lstat(file.c_str(), &before), 0);
        const path next = file.parent_path() / "next.txt";
        write_file(next, bytes);
        // utimensat takes the access time first, then the modification time.
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, next.c_str(), times, 0), 0);
        ASSERT_EQ(::rename(next.c_str(), file.c_str()), 0);
    };
    struct row {
        std::string name;
        std::function<void(const path& content)> change;  // runs in another process
        std::optional<std::string> served;                // the text the next lookup serves, or a miss
    };
    // Only a replacement holding the same text, a mode change and a fresh persist are served
    // again; every change of content, the metadata included, misses.
    const std::vector<row> rows = {
        {"rewritten in place, same size and time", [&](const path& c) { overwrite_keeping_time(c, other); }, std::nullopt},
        {"rewritten in place at once, in the clock tick of the last lookup", [&](const path& c) { write_file(c, other); },
         std::nullopt},
        {"replaced by another inode of the same size and time", [&](const path& c) { replace_keeping_time(c, other); },
         std::nullopt},
        {"replaced by another inode holding the same text", [&](const path& c) { replace_keeping_time(c, text); }, text},
        {"changed through another hard link",
         [&](const path& c) {
             const path link = tmp.path() / "link.txt";
             ASSERT_EQ(::link(c.c_str(), link.c_str()), 0);
             // The inode is shared, so the content changes under the cached path without that name
             // being touched.
             overwrite_keeping_time(link, other);
         },
         std::nullopt},
        {"truncated", [&](const path& c) { ASSERT_EQ(::truncate(c.c_str(), 4), 0); }, std::nullopt},
        {"its mode changed, its bytes kept", [&](const path& c) { ASSERT_EQ(::chmod(c.c_str(), 0600), 0); }, text},
        {"the entry removed", [&](const path& c) { std::filesystem::remove_all(c.parent_path()); }, std::nullopt},
        {"damaged, then written again by another process's persist",
         [&](const path& c) {
             overwrite_keeping_time(c, other);
             // Another process's persist rewrites the damaged entry, and the lookups below serve
             // it at the same content path.
             ASSERT_TRUE(persist_docx_txt_from_bytes(root, original, bytes, text).ok());
         },
         text},
        {"the metadata damaged, same size and time",
         [&](const path& c) {
             const path meta = c.parent_path() / "metadata.json";
             // Filled with as many braces as it had bytes: same size, but it no longer parses.
             overwrite_keeping_time(meta, std::string(std::filesystem::file_size(meta), '{'));
         },
         std::nullopt},
    };
    // Each row starts from a fresh store holding one persisted entry.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::temp_dir fresh;
        root = test::store_root(fresh);
        const path content = persist_ok(original, text);
        // Served after the write and then from what this process remembers.
        for (int i = 0; i < 2; ++i) {
            auto hit = lookup();
            ASSERT_TRUE(hit.has_value());
            EXPECT_EQ(hit->text, text);
        }
        // The change runs in a child, so this process's memory learns nothing of it; a failed
        // change stops the test.
        ASSERT_TRUE(in_other_process([&] { r.change(content); }));
        // Twice: the first lookup verifies afresh, the second may be served from memory again.
        for (int i = 0; i < 2; ++i) {
            auto now = lookup();
            // Hit or miss must match the row on both lookups.
            EXPECT_EQ(now.has_value(), r.served.has_value());
            if (now && r.served) {
                EXPECT_EQ(now->text, *r.served);
                // A hit is at the original content path, even after another process rewrote the
                // entry.
                EXPECT_EQ(now->content_path, content);
            }
        }
        // The verified read, which remembers nothing, agrees.
        const std::string verified = verified_error(content);
        if (r.served) {
            EXPECT_EQ(verified, "served: " + *r.served);
        } else {
            // For a miss the reason varies with the change, so only a serve of the old text is
            // ruled out.
            EXPECT_NE(verified, "served: " + text);
        }
    }
}

// A forked child starts with no memory: it verifies for itself and leaves its parent's change
// queue alone, so the parent still sees a change made before the child ran.
TEST_F(Cache, AForkedChildVerifiesForItselfAndLeavesItsParentsQueue) {
    // This lookup puts the entry in the parent's memory before the overwrite, which keeps size and
    // time.
    const path content = persist_ok(original, text);
    ASSERT_TRUE(lookup().has_value());
    overwrite_keeping_time(content, "Ciao\nmondo \xC3\xA9");
    // The child exits 0 only on a clean miss; an error or a hit counts as failure.
    EXPECT_EQ(test::run_in_child([&] {
                  auto r = lookup_cached_docx_txt(root, original.native(), bytes);
                  return r.ok() && !r->has_value() ? 0 : 1;
              }),
              0);
    EXPECT_FALSE(lookup().has_value());
    // Written again: served again.
    EXPECT_EQ(persist_ok(original, text), content);
    auto hit = lookup();
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->text, text);
}

}  // namespace
}  // namespace velt::knowledge_cache
