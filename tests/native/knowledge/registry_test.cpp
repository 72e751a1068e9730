// The document registry: records, the lock, the repair of interrupted updates.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>

#include "knowledge/registry.hpp"
#include "knowledge/registry_memory.hpp"
#include "support/json.hpp"
#include "support/store_fixture.hpp"
#include "support/files.hpp"

namespace velt::knowledge_registry {
namespace {

using test::names_in;
using test::overwrite_keeping_time;
using test::plant_record;
using test::read_file;
using test::snapshot;
using test::write_file;

// Each test gets a fresh temporary store. SetUp writes the cache text file, since registration
// refuses a cache path that is missing or a directory.
class Registry : public ::testing::Test {
protected:
    test::temp_dir tmp;
    path root = test::store_root(tmp);
    path dir = registry_directory(root);
    path cached = tmp.path() / "cache" / "content.txt";
    // 64 lowercase hex characters: a well-formed digest.
    std::string digest = std::string(64, 'd');

    void SetUp() override { write_file(cached, "text"); }

    // A failed registration is recorded as a test failure and a default record is returned, so the
    // test can continue.
    document_record register_ok(std::string_view source, std::string_view original, std::string_view sha) {
        auto r = register_docx(root, source, original, cached, sha);
        EXPECT_TRUE(r.ok()) << r.message();
        return r.ok() ? *r : document_record{};
    }
    // Folds a read into one string, "ok: N" with the record count or else the error message, so
    // table rows can compare outcomes directly.
    std::string read_error(std::string_view source = "k-1") {
        auto r = read_docx_records_for_source(root, source);
        return r.ok() ? "ok: " + std::to_string(r->size()) : r.message();
    }
    // Plants a record under the ".backup-<uuid>.bak" name that an interrupted update leaves
    // behind.
    path plant_backup(const document_record& r, std::string_view uuid = "0f8fad5b-d9cb-469f-a165-70867728950e") {
        return plant_record(root, r, ".backup-" + std::string(uuid) + ".bak");
    }
};

// 256 characters pass and 257 fail, even when the extra one is a leading space, so the limit
// counts the raw string. Whitespace-only ids fail, including non-breaking and ideographic spaces;
// a zero-width space is not whitespace and passes.
TEST(PathChecks, SourceIdValidity) {
    EXPECT_TRUE(is_valid_source_id("k-1"));
    EXPECT_TRUE(is_valid_source_id(" k "));
    EXPECT_TRUE(is_valid_source_id(std::string(256, 'x')));
    EXPECT_FALSE(is_valid_source_id(std::string(257, 'x')));
    EXPECT_FALSE(is_valid_source_id(" " + std::string(256, 'x')));
    EXPECT_FALSE(is_valid_source_id(""));
    EXPECT_FALSE(is_valid_source_id(" \t\n\u00a0\u3000"));
    EXPECT_TRUE(is_valid_source_id("\u200b"));
}

TEST_F(Registry, AMissingRegistryIsEmptyAndTheLockCreatesItsFile) {
    // A store with no registry reads as empty, yet the read still creates the directory holding
    // only an empty lock file.
    auto none = read_docx_records_for_source(root, "k-1");
    ASSERT_TRUE(none.ok()) << none.message();
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(names_in(dir), std::vector<std::string>{".registry.lock"});
    EXPECT_EQ(std::filesystem::file_size(dir / ".registry.lock"), 0u);
    // Released on return: another open file description can take it at once.
    auto fd = files::open(dir / ".registry.lock", O_RDWR);
    ASSERT_TRUE(fd.ok()) << fd.message();
    EXPECT_EQ(::flock(fd->get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(Registry, RegisterWritesOnePrettyRecordAndKeepsItsIdAcrossUpdates) {
    document_record first = register_ok("k-1", "/docs/a.docx", digest);
    // An id is "doc-" plus a 36-character UUID. Index 18 is UUID position 14, the version digit,
    // here 4.
    ASSERT_EQ(first.documentId.size(), 40u);
    EXPECT_EQ(first.documentId.substr(0, 4), "doc-");
    EXPECT_EQ(first.documentId[18], '4');
    path file = dir / (first.documentId + ".json");
    // The exact stored text: two-space indent, fixed field order, no trailing newline.
    EXPECT_EQ(read_file(file), "{\n  \"schemaVersion\": 1,\n  \"documentId\": \"" + first.documentId +
                                   "\",\n  \"sourceId\": \"k-1\",\n  \"originalPath\": \"/docs/a.docx\",\n"
                                   "  \"cachedTextPath\": \"" + cached.native() + "\",\n  \"originalSha256\": \"" +
                                   digest + "\"\n}");

    auto before = snapshot(root);
    // Registering the same arguments again returns the equal record and leaves every file byte for
    // byte as it was.
    EXPECT_EQ(register_ok("k-1", "/docs/a.docx", digest), first);
    EXPECT_EQ(snapshot(root), before);

    std::string upper(64, 'D');
    // Digests compare exactly: the uppercase form counts as a change, is stored as given and keeps
    // the id. Going back to lowercase replaces it again, and one record file remains.
    document_record second = register_ok("k-1", "/docs/a.docx", upper);
    EXPECT_EQ(second.documentId, first.documentId);
    EXPECT_EQ(second.originalSha256, upper);
    document_record third = register_ok("k-1", "/docs/a.docx", digest);
    EXPECT_EQ(third.originalSha256, digest);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{".registry.lock", first.documentId + ".json"}));

    // Another source or another path is another document.
    document_record other_source = register_ok("k-1 ", "/docs/a.docx", digest);
    document_record other_path = register_ok("k-1", "/docs/b.docx", digest);
    EXPECT_NE(other_source.documentId, first.documentId);
    EXPECT_NE(other_path.documentId, first.documentId);
    auto mine = read_docx_records_for_source(root, "k-1");
    ASSERT_TRUE(mine.ok());
    // "k-1" now holds a.docx and b.docx; the other source's record is not returned.
    EXPECT_EQ(mine->size(), 2u);
    auto spaced = read_docx_records_for_source(root, "k-1 ");
    ASSERT_TRUE(spaced.ok());
    ASSERT_EQ(spaced->size(), 1u);
    EXPECT_EQ((*spaced)[0], other_source);
}

TEST_F(Registry, EveryMemberOfARecordAndOfABindingIsWrittenAndReadBack) {
    // Every member differs from its default, so a member left out of the field list is lost on
    // the way back and the records differ.
    const document_record record{7, "doc-1", "k-1", "/d/1.docx", "/c/content.txt", "ab12"};
    // Compact output follows the declared field order.
    EXPECT_EQ(json::to_compact(to_json(record)),
              "{\"schemaVersion\":7,\"documentId\":\"doc-1\",\"sourceId\":\"k-1\",\"originalPath\":\"/d/1.docx\","
              "\"cachedTextPath\":\"/c/content.txt\",\"originalSha256\":\"ab12\"}");
    // Round trip through the pretty text, the form used on disk.
    auto read = parse_record(json::to_pretty(to_json(record)));
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(*read, record);

    const knowledge_folder_binding binding{3, "k-2", "/f"};
    EXPECT_EQ(json::to_compact(to_json(binding)), "{\"schemaVersion\":3,\"sourceId\":\"k-2\",\"folderPath\":\"/f\"}");
    auto bound = parse_binding(json::to_pretty(to_json(binding)));
    ASSERT_TRUE(bound.ok()) << bound.message();
    EXPECT_EQ(*bound, binding);
    // The array form is read positionally; a wrong element count is refused with a length message.
    EXPECT_EQ(parse_binding("[3,\"k-2\"]").message(), "invalid length 2, expected struct KnowledgeFolderBinding with 3 elements");
    EXPECT_EQ(parse_record("true").message(), "invalid type: boolean, expected struct DocumentRecord");
}

TEST_F(Registry, RegisterChecksItsArguments) {
    struct row {
        std::string source, original, cached, digest, error;
    };
    const std::string ok_cached = cached.native();
    // Each row breaks one argument: a blank source, a relative original, a relative cache, a
    // missing cache, a cache that is a directory, an embedded NUL (kept by the explicit length
    // 13), a 63-character digest, a non-hex character, and a non-UTF-8 original.
    const std::vector<row> rows = {
        {" \u00a0\n", "/docs/a.docx", ok_cached, digest, "Parametri registrazione non validi"},
        {"k", "docs/a.docx", ok_cached, digest, "Parametri registrazione non validi"},
        {"k", "/docs/a.docx", "cache/content.txt", digest, "Parametri registrazione non validi"},
        {"k", "/docs/a.docx", ok_cached + ".missing", digest, "Parametri registrazione non validi"},
        {"k", "/docs/a.docx", cached.parent_path().native(), digest, "Parametri registrazione non validi"},
        {"k", std::string("/docs/a\0.docx", 13), ok_cached, digest, "Parametri registrazione non validi"},
        {"k", "/docs/a.docx", ok_cached, digest.substr(1), "Hash originale non valido"},
        {"k", "/docs/a.docx", ok_cached, std::string(63, 'a') + "g", "Hash originale non valido"},
        {"k", "/docs/\xFF.docx", ok_cached, digest, "Percorso originale non UTF-8"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.error + " " + r.original);
        EXPECT_EQ(register_docx(root, r.source, r.original, r.cached, r.digest).message(), r.error);
    }
    // A non-UTF-8 byte in a directory name of the cache path.
    path bad_cache = tmp.path() / "c\xFF" / "content.txt";
    write_file(bad_cache, "x");
    EXPECT_EQ(register_docx(root, "k", "/docs/a.docx", bad_cache, digest).message(), "Percorso cache non UTF-8");
    // None of the refusals above created the store root.
    EXPECT_FALSE(std::filesystem::exists(root));
    // Text that cannot be stored as it is is refused by the writer, never stored altered.
    EXPECT_EQ(register_docx(root, "k\xFF", "/docs/a.docx", cached, digest).message(),
              "Serializzazione registro: [json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF");
    // The serialisation refusal comes after the lock was taken: the lock file exists, but no
    // record or temporary file was left.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{".registry.lock"});
    // No length limit on the source id here, unlike the folder operations.
    EXPECT_TRUE(register_docx(root, std::string(300, 'k'), "/docs/a.docx", cached, digest).ok());
    // Reads do check the id: 257 characters or whitespace only are refused.
    EXPECT_EQ(read_error(std::string(257, 'k')), "ID fonte Knowledge non valido");
    EXPECT_EQ(read_error("   "), "ID fonte Knowledge non valido");
}

// Ids are sorted by raw bytes, not case-insensitively. '0' (0x30) sorts before 'A' (0x41), which
// sorts before 'a' (0x61), giving digit, upper, lower.
TEST_F(Registry, RecordsComeBackInByteOrderOfTheirIds) {
    document_record lower = test::make_record("k-1", "/d/1.docx");
    lower.documentId = "doc-a0000000-0000-4000-8000-000000000000";
    document_record upper = lower;
    upper.documentId = "doc-A0000000-0000-4000-8000-000000000000";
    upper.originalPath = "/d/2.docx";
    document_record digit = lower;
    digit.documentId = "doc-00000000-0000-4000-8000-000000000000";
    digit.originalPath = "/d/3.docx";
    for (const auto& r : {lower, upper, digit}) plant_record(root, r);
    auto all = read_docx_records_for_source(root, "k-1");
    ASSERT_TRUE(all.ok()) << all.message();
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0], digit);
    EXPECT_EQ((*all)[1], upper);
    EXPECT_EQ((*all)[2], lower);
}

TEST_F(Registry, ReadPhaseRefusesBadRecordsAndSkipsForeignEntries) {
    document_record good = test::make_record("k-1", "/d/1.docx");
    plant_record(root, good);
    // Foreign entries are skipped: an uppercase ".JSON" extension, a temporary part, a plain name,
    // a directory and a symlink named ".json".
    write_file(dir / "notes.JSON", "not json");
    write_file(dir / ".tmp-leftover.part", "{");
    write_file(dir / "README", "x");
    std::filesystem::create_directories(dir / "folder.json");
    std::filesystem::create_symlink("/etc/hostname", dir / "link.json");
    EXPECT_EQ(read_error(), "ok: 1");

    struct row {
        std::string name;
        std::string bytes;
        std::string error;
    };
    std::string pretty = json::to_pretty(to_json(good));
    std::string other_id = "doc-" + std::string("11111111-1111-4111-8111-111111111111");
    // Rows: a record under a name other than its own id (twice), schemaVersion 2, a duplicated
    // key, a missing key, one byte over k_max_record_bytes, and a negative version in array form.
    const std::vector<row> rows = {
        {"copy.json", pretty, "Record registro incoerente"},
        {other_id + ".json", pretty, "Record registro incoerente"},
        {"v2.json", "{\"schemaVersion\":2,\"documentId\":\"v2\",\"sourceId\":\"k\",\"originalPath\":\"/a\",\"cachedTextPath\":\"/b\",\"originalSha256\":\"c\"}",
         "Record registro incoerente"},
        {"dup.json", "{\"schemaVersion\":1,\"documentId\":\"dup\",\"sourceId\":\"k\",\"sourceId\":\"j\",\"originalPath\":\"/a\",\"cachedTextPath\":\"/b\",\"originalSha256\":\"c\"}",
         "Record non valido: duplicate field `sourceId`"},
        {"short.json", "{\"schemaVersion\":1,\"documentId\":\"short\",\"sourceId\":\"k\",\"originalPath\":\"/a\",\"cachedTextPath\":\"/b\"}",
         "Record non valido: missing field `originalSha256`"},
        {"big.json", pretty + std::string(k_max_record_bytes + 1 - pretty.size(), ' '), "Record registro troppo grande"},
        {"neg.json", "[-1,\"neg\",\"k\",\"/a\",\"/b\",\"c\"]", "Record non valido: invalid type: number, expected u32 for field `schemaVersion`"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        write_file(dir / r.name, r.bytes);
        // One bad file fails every source's read and every registration.
        EXPECT_EQ(read_error("k-1"), r.error);
        EXPECT_EQ(read_error("another"), r.error);
        EXPECT_EQ(register_docx(root, "k-1", "/d/new.docx", cached, digest).message(), r.error);
        // Each row is removed again so the next row meets a single bad file.
        std::filesystem::remove(dir / r.name);
    }
    // Exactly the limit, an extra key and the array form are read.
    write_file(dir / (good.documentId + ".json"), pretty + std::string(k_max_record_bytes - pretty.size(), '\n'));
    EXPECT_EQ(read_error(), "ok: 1");
    json::value extra = to_json(good);
    // An unknown extra key is ignored.
    extra["note"] = {1, 2};
    write_file(dir / (good.documentId + ".json"), json::to_pretty(extra));
    EXPECT_EQ(read_error(), "ok: 1");
    // The array form in field order reads back as the same record.
    json::value array = json::value::array({1, good.documentId, good.sourceId, good.originalPath, good.cachedTextPath,
                                            good.originalSha256});
    write_file(dir / (good.documentId + ".json"), json::to_pretty(array));
    auto all = read_docx_records_for_source(root, "k-1");
    ASSERT_TRUE(all.ok()) << all.message();
    EXPECT_EQ((*all)[0], good);
}

TEST_F(Registry, RepairRestoresTheBackupOfAnInterruptedUpdate) {
    document_record old = test::make_record("k-1", "/d/1.docx");
    path backup = plant_backup(old);
    // A temporary part beside the backup stands for the new record that was never renamed into
    // place.
    write_file(dir / ".tmp-0f8fad5b-d9cb-469f-a165-70867728950f.part", "new, never renamed");
    auto all = read_docx_records_for_source(root, "k-1");
    ASSERT_TRUE(all.ok()) << all.message();
    ASSERT_EQ(all->size(), 1u);
    // The backup was renamed to "<id>.json" and served as the record.
    EXPECT_EQ((*all)[0], old);
    EXPECT_FALSE(std::filesystem::exists(backup));
    EXPECT_TRUE(std::filesystem::exists(dir / (old.documentId + ".json")));
    // Repair leaves the temporary part where it is.
    EXPECT_TRUE(std::filesystem::exists(dir / ".tmp-0f8fad5b-d9cb-469f-a165-70867728950f.part"));

    // A backup whose coherent record is in place is a leftover: the next read removes it.
    document_record older = old;
    older.originalSha256 = std::string(64, 'e');
    path stale = plant_backup(older, "1f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(read_error(), "ok: 1");
    EXPECT_FALSE(std::filesystem::exists(stale));
    // The older backup is not applied: the record in place keeps its own text.
    EXPECT_EQ(read_file(dir / (old.documentId + ".json")), json::to_pretty(to_json(old)));

    // One whose record is damaged stays, and the read reports the record.
    stale = plant_backup(older, "2f8fad5b-d9cb-469f-a165-70867728950e");
    write_file(dir / (old.documentId + ".json"), "{\"schemaVersion\": 1}");
    // The damaged record's error is what the read reports.
    EXPECT_EQ(read_error(), "Record non valido: missing field `documentId`");
    EXPECT_TRUE(std::filesystem::exists(stale));
    // So does one whose record names another document.
    document_record other = old;
    other.documentId = "doc-3f8fad5b-d9cb-469f-a165-70867728950e";
    write_file(dir / (old.documentId + ".json"), json::to_pretty(to_json(other)));
    EXPECT_EQ(read_error(), "Record registro incoerente");
    EXPECT_TRUE(std::filesystem::exists(stale));
}

TEST_F(Registry, SeveralBackupsOfAMissingRecordGiveBackTheOneWrittenLast) {
    // Updates stopped one after the other leave one backup each; names say nothing of their age.
    document_record rec = test::make_record("k-1", "/d/1.docx");
    const std::vector<std::pair<std::string, char>> backups = {
        {"ff8fad5b-d9cb-469f-a165-70867728950e", 'a'},
        {"008fad5b-d9cb-469f-a165-70867728950e", 'c'},
        {"778fad5b-d9cb-469f-a165-70867728950e", 'b'},
    };
    std::vector<path> files;
    for (const auto& [uuid, digit] : backups) {
        rec.originalSha256 = std::string(64, digit);
        files.push_back(plant_backup(rec, uuid));
        // Written a second apart: 'a' first, 'c' last.
        const struct timespec times[2] = {{1'700'000'000 + digit, 0}, {1'700'000'000 + digit, 0}};
        // Times are 1'700'000'000 plus the character value, so 'a', 'b' and 'c' are one second
        // apart and 'c' is newest.
        ASSERT_EQ(::utimensat(AT_FDCWD, files.back().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    // Another document with one backup is restored beside it.
    document_record second = test::make_record("k-1", "/d/2.docx");
    plant_backup(second, "118fad5b-d9cb-469f-a165-70867728950e");

    auto all = read_docx_records_for_source(root, "k-1");
    ASSERT_TRUE(all.ok()) << all.message();
    ASSERT_EQ(all->size(), 2u);
    auto restored = std::find_if(all->begin(), all->end(), [&](const document_record& r) { return r.documentId == rec.documentId; });
    ASSERT_NE(restored, all->end());
    // The newest backup by modification time wins, not the first name.
    EXPECT_EQ(restored->originalSha256, std::string(64, 'c'));
    // Older backups of the same record are removed too, not left over.
    for (const auto& f : files) EXPECT_FALSE(std::filesystem::exists(f)) << f;
    std::vector<std::string> expected{".registry.lock", rec.documentId + ".json", second.documentId + ".json"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir), expected);
}

TEST_F(Registry, RepairAcceptsEveryUuidFormAndRefusesBadBackups) {
    const std::string hex = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string plain = "0F8FAD5BD9CB469FA16570867728950E";
    struct row {
        std::string name;
        std::function<void(document_record&)> edit;
        std::string error;  // empty: restored
    };
    // Accepted after "doc-": braces, no hyphens in uppercase, and a "URN:uuid:" prefix; an
    // uppercase digest is also accepted. Refused: a short id, no prefix, a malformed digest,
    // version 2, a blank source, and relative paths.
    const std::vector<row> rows = {
        {"braces", [&](document_record& r) { r.documentId = "doc-{" + hex + "}"; }, ""},
        {"no hyphens", [&](document_record& r) { r.documentId = "doc-" + plain; }, ""},
        {"urn", [&](document_record& r) { r.documentId = "doc-URN:uuid:" + hex; }, ""},
        {"upper digest", [&](document_record& r) { r.originalSha256 = std::string(64, 'F'); }, ""},
        {"short id", [&](document_record& r) { r.documentId = "doc-0f8fad5b"; }, "Backup con metadati incoerenti"},
        {"no prefix", [&](document_record& r) { r.documentId = hex; }, "Backup con metadati incoerenti"},
        {"bad digest", [&](document_record& r) { r.originalSha256 = "abc"; }, "Backup con metadati incoerenti"},
        {"version 2", [&](document_record& r) { r.schemaVersion = 2; }, "Backup con metadati incoerenti"},
        {"blank source", [&](document_record& r) { r.sourceId = " \t"; }, "Backup con metadati incoerenti"},
        {"relative path", [&](document_record& r) { r.originalPath = "d/1.docx"; }, "Backup con metadati incoerenti"},
        {"relative cache", [&](document_record& r) { r.cachedTextPath = "c.txt"; }, "Backup con metadati incoerenti"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets a fresh store, so no row sees another's files.
        test::temp_dir fresh;
        root = test::store_root(fresh);
        dir = registry_directory(root);
        document_record rec = test::make_record("k-1", "/d/1.docx");
        r.edit(rec);
        path backup = plant_backup(rec);
        auto before = snapshot(root);
        std::string got = read_error();
        if (r.error.empty()) {
            // Restored under its own id; the read phase then finds a name it accepts as its id.
            EXPECT_TRUE(std::filesystem::exists(dir / (rec.documentId + ".json")));
            EXPECT_FALSE(std::filesystem::exists(backup));
        } else {
            EXPECT_EQ(got, r.error);
            // A refused backup changes nothing. The only new entry is the lock file, in the form
            // snapshot gives an empty file.
            before.emplace("registry-v1/.registry.lock", "f:");
            EXPECT_EQ(snapshot(root), before);
        }
    }
}

TEST_F(Registry, UnsafeBackupsFailTheReadAndNothingIsRenamed) {
    document_record rec = test::make_record("k-1", "/d/1.docx");
    std::string pretty = json::to_pretty(to_json(rec));
    struct row {
        std::string name;
        std::function<void()> plant;
        std::string error;
    };
    const std::vector<row> rows = {
        {"a sound backup beside a bad one", [&] {
             plant_backup(rec);
             write_file(dir / ".backup-y.bak", "{\"schemaVersion\": 1");
         }, "Backup non valido: "},
        {"link", [&] {
             write_file(tmp.path() / "elsewhere", pretty);
             std::filesystem::create_directories(dir);
             std::filesystem::create_symlink(tmp.path() / "elsewhere", dir / ".backup-x.bak");
         }, "Backup registro non sicuro"},
        {"directory", [&] { std::filesystem::create_directories(dir / ".backup-x.bak"); }, "Backup registro non sicuro"},
        {"oversized", [&] { write_file(dir / ".backup-x.bak", pretty + std::string(k_max_record_bytes, ' ')); },
         "Backup registro non sicuro"},
        {"unparsable", [&] { write_file(dir / ".backup-x.bak", "{\"schemaVersion\": 1"); }, "Backup non valido: "},
        {"target a directory", [&] {
             plant_backup(rec);
             std::filesystem::create_directories(dir / (rec.documentId + ".json"));
         }, "ok: 0"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::temp_dir fresh;
        root = test::store_root(fresh);
        dir = registry_directory(root);
        r.plant();
        auto before = snapshot(dir);
        std::string got = read_error();
        // The expected message may be a prefix, since parse errors go on with details.
        EXPECT_EQ(got.substr(0, r.error.size()), r.error) << got;
        before.emplace(".registry.lock", "f:");
        EXPECT_EQ(snapshot(dir), before);
    }
    // Skipped names: not ".backup-*.bak".
    test::temp_dir fresh;
    root = test::store_root(fresh);
    dir = registry_directory(root);
    plant_record(root, rec, ".backup-x.baK");
    plant_record(root, rec, "backup-x.bak");
    EXPECT_EQ(read_error(), "ok: 0");
}

// A process remembers what it read, but every call sees what other processes changed since, by
// any means and within the same clock tick: the outcome is always that of reading every file.
TEST_F(Registry, ChangesMadeByOtherProcessesAreSeenByTheNextCall) {
    const std::string other_digest(64, 'e');
    struct row {
        std::string name;
        // Runs in another process, on the record of /d/a.docx.
        std::function<void(const document_record& a)> change;
        // The first digits of the digests of k-1's records, sorted, or the message of the next read.
        std::string expected;
    };
    // Each expected value is the sorted first digest characters of k-1's records: "ae" means one
    // 'a' and one 'e' digest, and "" means none. An entry ending ": " is instead the prefix of an
    // error.
    const std::vector<row> rows = {
        {"updated by another process's registration",
         [&](const document_record&) { ASSERT_TRUE(register_docx(root, "k-1", "/d/a.docx", cached, other_digest).ok()); },
         "e"},
        {"rewritten in place, same size and time",
         [&](document_record a) {
             a.originalSha256 = other_digest;
             overwrite_keeping_time(dir / (a.documentId + ".json"), json::to_pretty(to_json(a)));
         },
         "e"},
        {"replaced by a file of the same size and time (another inode)",
         [&](document_record a) {
             const path file = dir / (a.documentId + ".json");
             struct ::stat before {};
             ASSERT_EQ(::lstat(file.c_str(), &before), 0);
             a.originalSha256 = other_digest;
             const path next = tmp.path() / "next.json";
             write_file(next, json::to_pretty(to_json(a)));
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, next.c_str(), times, 0), 0);
             ASSERT_EQ(::rename(next.c_str(), file.c_str()), 0);
         },
         "e"},
        {"damaged in place, same size and time",
         [&](const document_record& a) {
             const path file = dir / (a.documentId + ".json");
             overwrite_keeping_time(file, std::string(std::filesystem::file_size(file), '{'));
         },
         "Record non valido: "},
        {"added by hand",
         [&](const document_record&) { plant_record(root, test::make_record("k-1", "/d/b.docx", other_digest)); },
         "ae"},
        {"removed", [&](const document_record& a) { std::filesystem::remove(dir / (a.documentId + ".json")); }, ""},
        {"changed through another hard link",
         [&](document_record a) {
             const path file = dir / (a.documentId + ".json");
             const path link = tmp.path() / "link.json";
             ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
             a.originalSha256 = other_digest;
             overwrite_keeping_time(link, json::to_pretty(to_json(a)));
         },
         "e"},
        {"moved aside as by an update stopped between its renames",
         [&](const document_record& a) {
             // The record's only copy becomes a backup, so repair on the next read brings back
             // 'a'.
             std::filesystem::rename(dir / (a.documentId + ".json"), dir / ".backup-0f8fad5b-d9cb-469f-a165-70867728950e.bak");
         },
         "a"},
        {"the directory replaced by another",
         [&](const document_record&) {
             std::filesystem::rename(dir, tmp.path() / "old-registry");
             // A new directory takes the old name with only c's record, so nothing from the cached
             // directory may show.
             plant_record(root, test::make_record("k-1", "/d/c.docx", other_digest));
         },
         "e"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::temp_dir fresh;
        root = test::store_root(fresh);
        dir = registry_directory(root);
        const document_record a = register_ok("k-1", "/d/a.docx", std::string(64, 'a'));
        // This process has read the registry (twice: the second read is served from memory).
        EXPECT_EQ(read_error(), "ok: 1");
        EXPECT_EQ(read_error(), "ok: 1");
        // The change runs in another process. Failures recorded inside it are counted from the
        // part count taken before it, and any failure gives exit 1, since an ASSERT there only
        // leaves the lambda.
        ASSERT_EQ(test::run_in_child([&] {
                      const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
                      const int before = result->total_part_count();
                      r.change(a);
                      for (int i = before; i < result->total_part_count(); ++i) {
                          if (result->GetTestPartResult(i).failed()) return 1;
                      }
                      return 0;
                  }),
                  0);
        auto now = read_docx_records_for_source(root, "k-1");
        std::string got;
        if (!now) {
            got = now.message();
        } else {
            for (const auto& record : *now) got += record.originalSha256.substr(0, 1);
            std::sort(got.begin(), got.end());  // the ids, hence the order, are random
        }
        if (r.expected.ends_with(": ")) {
            EXPECT_TRUE(got.starts_with(r.expected)) << got;
        } else {
            EXPECT_EQ(got, r.expected);
        }
        // A registration agrees with the read: the same record is found, or the same failure.
        auto again = register_docx(root, "k-1", "/d/a.docx", cached, std::string(64, 'a'));
        if (!now) {
            EXPECT_EQ(again.message(), now.message());
        } else {
            ASSERT_TRUE(again.ok()) << again.message();
            if (r.expected.find('a') != std::string::npos && r.name != "the directory replaced by another") {
                // Where a's record survived, registering a.docx again must find it and keep its
                // id.
                EXPECT_EQ(again->documentId, a.documentId);
            }
        }
    }
}

// More changes than one read of the kernel's queue hands over (each planted record queues its
// creation, its write and its close) are all taken in before the records are served.
TEST_F(Registry, ChangesBeyondOneReadOfTheQueueAreAllSeen) {
    register_ok("k-1", "/d/a.docx", digest);
    EXPECT_EQ(read_error(), "ok: 1");
    EXPECT_EQ(read_error(), "ok: 1");
    ASSERT_EQ(test::run_in_child([&] {
                  // 1200 planted records plus the one registered make 1201. The second read, from
                  // memory, must agree.
                  for (int i = 0; i < 1200; ++i)
                      plant_record(root, test::make_record("k-1", "/d/n" + std::to_string(i) + ".docx", digest));
                  return 0;
              }),
              0);
    EXPECT_EQ(read_error(), "ok: 1201");
    EXPECT_EQ(read_error(), "ok: 1201");
}

// A forked child inherits its parent's memory and change queue but reads neither: a change the
// child makes and then reads back is still seen by the parent's next call.
TEST_F(Registry, AForkedChildLeavesItsParentsChangeQueue) {
    document_record a = register_ok("k-1", "/d/a.docx", std::string(64, 'a'));
    EXPECT_EQ(read_error(), "ok: 1");
    EXPECT_EQ(read_error(), "ok: 1");
    ASSERT_EQ(test::run_in_child([&] {
                  a.originalSha256 = std::string(64, 'e');
                  overwrite_keeping_time(dir / (a.documentId + ".json"), json::to_pretty(to_json(a)));
                  auto seen = read_docx_records_for_source(root, "k-1");
                  return seen.ok() && seen->size() == 1 && (*seen)[0].originalSha256 == std::string(64, 'e') ? 0 : 1;
              }),
              0);
    // The parent's memory and queue must not hide what the child wrote, even though the child read
    // it back.
    auto now = read_docx_records_for_source(root, "k-1");
    ASSERT_TRUE(now.ok()) << now.message();
    ASSERT_EQ(now->size(), 1u);
    EXPECT_EQ((*now)[0].originalSha256, std::string(64, 'e'));
}

// A write through a shared mapping of a record file queues no change, and while the mapping
// stays the file stays open, so no close is queued either: the next call reads the new record all
// the same, whether the file was mapped after this process read it (the open for writing is
// queued) or before (another file open for writing keeps the file from being watched).
TEST_F(Registry, AWriteThroughASharedMappingIsSeenByTheNextCall) {
    // Unmaps on scope exit, including after a failed ASSERT.
    struct shared_mapping {
        void* at = MAP_FAILED;
        std::size_t size = 0;
        ~shared_mapping() {
            if (at != MAP_FAILED) ::munmap(at, size);
        }
    };
    for (const bool mapped_first : {false, true}) {
        SCOPED_TRACE(mapped_first ? "mapped before the file was read" : "mapped after the file was read");
        test::temp_dir fresh;
        root = test::store_root(fresh);
        dir = registry_directory(root);
        document_record a = register_ok("k-1", "/d/a.docx", std::string(64, 'a'));
        const path file = dir / (a.documentId + ".json");
        a.originalSha256 = std::string(64, 'e');
        const std::string changed = json::to_pretty(to_json(a));
        // The new text must match the old size exactly, so one mapping covers it all and the
        // file's size does not change.
        ASSERT_EQ(changed.size(), std::filesystem::file_size(file));
        struct ::stat before {};
        ASSERT_EQ(::lstat(file.c_str(), &before), 0);

        shared_mapping mapping;
        auto map = [&] {
            auto fd = files::open(file, O_RDWR);
            ASSERT_TRUE(fd.ok()) << fd.message();
            mapping.size = changed.size();
            // MAP_SHARED makes stores into the mapping land in the file itself.
            mapping.at = ::mmap(nullptr, mapping.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd->get(), 0);
            ASSERT_NE(mapping.at, MAP_FAILED) << std::strerror(errno);
        };
        if (mapped_first) map();
        // This process has read the registry (twice: the second read is served from memory).
        EXPECT_EQ(read_error(), "ok: 1");
        EXPECT_EQ(read_error(), "ok: 1");
        if (!mapped_first) map();
        ASSERT_NE(mapping.at, MAP_FAILED);
        // A plain memory copy: the file changes without any write call.
        std::memcpy(mapping.at, changed.data(), changed.size());

        auto now = read_docx_records_for_source(root, "k-1");
        ASSERT_TRUE(now.ok()) << now.message();
        ASSERT_EQ(now->size(), 1u);
        EXPECT_EQ((*now)[0].originalSha256, std::string(64, 'e'));
        // The registration finds the same record: nothing is written (the file is the same inode).
        auto again = register_docx(root, "k-1", "/d/a.docx", cached, std::string(64, 'e'));
        ASSERT_TRUE(again.ok()) << again.message();
        EXPECT_EQ(again->documentId, a.documentId);
        struct ::stat kept {};
        ASSERT_EQ(::lstat(file.c_str(), &kept), 0);
        // The same inode shows the registration found the equal record and wrote nothing.
        EXPECT_EQ(kept.st_ino, before.st_ino);
    }
}

// A mount over a record file changes what its name reads without an event for the directory or
// the file: the identity at the name is another inode's, and the next call reads the new record.
// Mounting needs privileges (in a mount namespace of a child of its own): skipped without them.
TEST_F(Registry, AMountOverARecordFileIsSeenByTheNextCall) {
    document_record a = register_ok("k-1", "/d/a.docx", std::string(64, 'a'));
    const path file = dir / (a.documentId + ".json");
    a.originalSha256 = std::string(64, 'e');
    const path other = tmp.path() / "other.json";
    write_file(other, json::to_pretty(to_json(a)));
    // 77 marks missing privileges, kept apart from the failure codes 1–3.
    constexpr int k_no_privileges = 77;
    const int status = test::run_in_child([&] {
        // A private copy of the mount tree keeps the bind mount inside the child and from
        // propagating out.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return k_no_privileges;
        // This process has read the registry (the second read is served from memory).
        if (read_error() != "ok: 1" || read_error() != "ok: 1") return 1;
        // Binds the other file over the record's name, so the name now reads another inode.
        if (::mount(other.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) return k_no_privileges;
        auto now = read_docx_records_for_source(root, "k-1");
        if (!now || now->size() != 1) return 2;
        return (*now)[0].originalSha256 == std::string(64, 'e') ? 0 : 3;
    });
    if (status == k_no_privileges) GTEST_SKIP() << "no privileges for a mount namespace";
    EXPECT_EQ(status, 0);
}

// The inotify watches this process holds, across all its instances: "<fd> wd:<n> ino:<hex>".
std::set<std::string> inotify_watches() {
    std::set<std::string> out;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // Only descriptors that link to an inotify instance are read.
        if (std::filesystem::read_symlink(fd.path(), ec).string() != "anon_inode:inotify") continue;
        std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
        for (std::string line; std::getline(info, line);) {
            if (!line.starts_with("inotify wd:")) continue;
            const auto sdev = line.find(" sdev:");
            // "inotify " is 8 characters, so the kept text runs from "wd:" up to " sdev:".
            // Prefixing the descriptor number keeps watches of different instances apart.
            out.insert(fd.path().filename().string() + " " + line.substr(8, sdev - 8));
        }
    }
    return out;
}

// Every program of the user draws its watches from one budget: past its share the registry
// watches nothing more, keeps the watches it holds (it neither drops nor takes them again on
// every call) and still sees every change another process makes.
TEST_F(Registry, PastItsShareOfWatchesTheRegistryKeepsWhatItHoldsAndSeesEveryChange) {
    auto& budget = watch_budget::of_this_process();
    // Puts the original limit back on scope exit, even when an ASSERT ends the test early.
    struct restore {
        watch_budget& budget;
        std::size_t limit;
        ~restore() { budget.set_limit(limit); }
    } restored{budget, budget.limit()};
    // A quarter of what every program of the user shares.
    std::size_t user_watches = 0;
    ASSERT_TRUE(std::ifstream("/proc/sys/fs/inotify/max_user_watches") >> user_watches);
    // The default limit is a quarter of the user's inotify watch limit.
    EXPECT_EQ(budget.limit(), user_watches / 4);
    // Room for the directory and a few of its record files beyond what this process holds now.
    const std::size_t share = inotify_watches().size() + 4;
    budget.set_limit(share);

    std::vector<document_record> records;
    // Twelve records are more than the share leaves room to watch.
    for (int i = 0; i < 12; ++i) records.push_back(register_ok("k-1", "/d/" + std::to_string(i) + ".docx", digest));
    EXPECT_EQ(read_error(), "ok: 12");
    const auto held = inotify_watches();
    EXPECT_LE(held.size(), share);
    EXPECT_EQ(read_error(), "ok: 12");
    EXPECT_EQ(read_error(), "ok: 12");
    // Repeated reads keep exactly the same watch set: nothing dropped and nothing added again.
    EXPECT_EQ(inotify_watches(), held);

    // Every other record rewritten in place (same size and time), the last one removed.
    ASSERT_EQ(test::run_in_child([&] {
                  for (std::size_t i = 0; i < records.size(); i += 2) {
                      document_record changed = records[i];
                      changed.originalSha256 = std::string(64, 'e');
                      overwrite_keeping_time(dir / (changed.documentId + ".json"), json::to_pretty(to_json(changed)));
                  }
                  std::filesystem::remove(dir / (records.back().documentId + ".json"));
                  return 0;
              }),
              0);
    auto now = read_docx_records_for_source(root, "k-1");
    ASSERT_TRUE(now.ok()) << now.message();
    std::map<std::string, char> digests;
    for (const auto& r : *now) digests[r.originalPath] = r.originalSha256[0];
    std::map<std::string, char> expected;
    // Even indexes were rewritten to 'e' and odd ones keep 'd' (the fixture digest). Index 11 was
    // removed, so only 0 to 10 remain.
    for (std::size_t i = 0; i + 1 < records.size(); ++i) expected["/d/" + std::to_string(i) + ".docx"] = i % 2 ? 'd' : 'e';
    EXPECT_EQ(digests, expected);
    // The watches never grew past the share, even after the changes.
    EXPECT_LE(inotify_watches().size(), share);
}

TEST_F(Registry, LockFailures) {
    write_file(root, "the store root is a file");
    // With the store root a regular file, making the registry directory fails with ENOTDIR;
    // register gives the same message.
    EXPECT_EQ(read_error(), "Creazione directory registro: Not a directory (os error 20)");
    EXPECT_EQ(register_docx(root, "k-1", "/d/a.docx", cached, digest).message(),
              "Creazione directory registro: Not a directory (os error 20)");
    std::filesystem::remove(root);
    write_file(root / "registry-v1", "a file");
    // A file at the registry directory's name gives EEXIST.
    EXPECT_EQ(read_error(), "Creazione directory registro: File exists (os error 17)");
    std::filesystem::remove(root / "registry-v1");
    std::filesystem::create_directories(dir / ".registry.lock");
    // A directory at the lock's name fails at open with EISDIR.
    EXPECT_EQ(read_error(), "Apertura lock registro: Is a directory (os error 21)");
    std::filesystem::remove(dir / ".registry.lock");
    ASSERT_EQ(::mkfifo((dir / ".registry.lock").c_str(), 0666), 0);
    // A FIFO opens, but it is refused as a lock file with its own message.
    EXPECT_EQ(read_error(), "File di blocco registro non valido");
    std::filesystem::remove(dir / ".registry.lock");
    // A link is followed, as for any lock file.
    write_file(tmp.path() / "lock-target", "");
    std::filesystem::create_symlink(tmp.path() / "lock-target", dir / ".registry.lock");
    EXPECT_EQ(read_error(), "ok: 0");
}

}  // namespace
}  // namespace velt::knowledge_registry
