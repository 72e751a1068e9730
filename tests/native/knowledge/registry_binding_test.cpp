// Folder bindings and path confinement: bind, folder listing, the import guard.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "knowledge/registry.hpp"
#include "knowledge/registry_binding.hpp"
#include "support/json.hpp"
#include "support/sha256.hpp"
#include "support/store_fixture.hpp"

namespace velt::knowledge_registry {
namespace {

namespace fs = std::filesystem;
using test::plant_record;
using test::read_file;
using test::snapshot;
using test::write_file;

// Fixture for folder bindings. It has a bound folder K with a.docx and sub/b.docx, plus a sibling
// outside with x.docx. The files only hold "PK": the guard and the listing check paths and file
// types, never DOCX contents. The helpers turn each outcome into a single string so that table
// rows can compare it directly.
class Binding : public ::testing::Test {
protected:
    test::temp_dir tmp;
    path root = test::store_root(tmp);
    // The temporary path is resolved here because a binding stores the resolved folder: expected
    // paths built from base then match the stored ones even when tmp itself is reached through a
    // link.
    path base = fs::canonical(tmp.path());
    path folder = base / "K";
    path outside = base / "outside";

    void SetUp() override {
        fs::create_directories(folder / "sub");
        fs::create_directories(outside);
        write_file(folder / "a.docx", "PK");
        write_file(folder / "sub" / "b.docx", "PK");
        write_file(outside / "x.docx", "PK");
    }
    // On failure it returns a default binding, so the caller's later checks still run and fail
    // visibly.
    knowledge_folder_binding bind_ok(std::string_view id, const path& f) {
        auto b = bind_knowledge_source_folder(root, id, f);
        EXPECT_TRUE(b.ok()) << b.message();
        return b.ok() ? *b : knowledge_folder_binding{};
    }
    // A success becomes "bound: <folder>", so rows that expect an error also catch an unexpected
    // success in the same comparison.
    std::string bind_error(std::string_view id, const path& f) {
        auto b = bind_knowledge_source_folder(root, id, f);
        return b.ok() ? "bound: " + b->folderPath : b.message();
    }
    std::string guard(std::string_view id, const path& docx) {
        auto r = verify_docx_source_binding(root, id, docx);
        return r.ok() ? "ok" : r.message();
    }
    // Each original path is followed by ';', so counting semicolons counts records. An error
    // yields its message instead.
    std::string listing(std::string_view id, const path& f) {
        auto r = read_bound_docx_records_for_folder(root, id, f);
        if (!r) return r.message();
        std::string out;
        for (const auto& rec : *r) out += rec.originalPath + ";";
        return out;
    }
};

TEST_F(Binding, BindWritesOnceAndRefusesAnyOtherFolder) {
    knowledge_folder_binding b = bind_ok("k-1", folder);
    // The binding holds schema version 1, the id as given, and the canonical folder.
    EXPECT_EQ(b, (knowledge_folder_binding{1, "k-1", folder.native()}));
    path file = source_binding_path(root, "k-1");
    // The file name is the SHA-256 hex of the id, so any id string maps to a fixed-length file
    // name.
    EXPECT_EQ(file, root / "registry-v1" / "source-folders-v1" / (sha256::hex_of("k-1") + ".json"));
    // The file is pretty JSON with two-space indents and no trailing newline.
    EXPECT_EQ(read_file(file), "{\n  \"schemaVersion\": 1,\n  \"sourceId\": \"k-1\",\n  \"folderPath\": \"" +
                                   folder.native() + "\"\n}");
    EXPECT_EQ(json::to_compact(to_json(b)), "{\"schemaVersion\":1,\"sourceId\":\"k-1\",\"folderPath\":\"" + folder.native() + "\"}");

    auto before = snapshot(root);
    // A trailing "/./" names the same folder: the bind returns the stored binding and the snapshot
    // shows nothing was rewritten.
    EXPECT_EQ(bind_ok("k-1", folder.native() + "/./"), b);
    EXPECT_EQ(snapshot(root), before);
    // Once written, a binding refuses any other folder, even a subfolder of its own, and leaves
    // the store unchanged.
    EXPECT_EQ(bind_error("k-1", folder / "sub"), "Fonte gia' associata a un'altra cartella");
    EXPECT_EQ(bind_error("k-1", outside), "Fonte gia' associata a un'altra cartella");
    EXPECT_EQ(snapshot(root), before);

    // Ids that differ only in spaces are other sources with other files.
    EXPECT_EQ(bind_ok(" k-1", outside).folderPath, outside.native());
    // " k-1" hashes to a different file name, so it is bound independently.
    EXPECT_NE(source_binding_path(root, " k-1"), file);
    auto read = read_knowledge_source_folder(root, "k-1");
    ASSERT_TRUE(read.ok());
    // Reading an unknown id succeeds with an empty optional rather than an error.
    EXPECT_EQ(*read, std::optional<knowledge_folder_binding>(b));
    auto none = read_knowledge_source_folder(root, "k-2");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}

TEST_F(Binding, BindChecksTheFolder) {
    fs::create_directory_symlink(folder, base / "link");
    write_file(base / "file", "x");
    // A symlink to itself, so resolving any path through it fails with ELOOP.
    fs::create_directory_symlink(base / "loop", base / "loop");
    struct row {
        std::string id;
        std::string folder;
        std::string error;
    };
    // Malformed ids and paths (empty, too long, relative, holding "..", or with an embedded NUL)
    // are refused before the disk is looked at. OS failures carry strerror text with "(os error
    // N)". A link to the folder, or a plain file, is "non regolare".
    const std::vector<row> rows = {
        {"", folder, "ID fonte Knowledge non valido"},
        {std::string(257, 'k'), folder, "ID fonte Knowledge non valido"},
        {"k", "K", "Percorso cartella non valido"},
        {"k", "", "Percorso cartella non valido"},
        {"k", folder.native() + "/../K", "Percorso cartella non valido"},
        {"k", folder.native() + std::string("\0/x", 3), "Percorso cartella non valido"},
        {"k", (base / "missing").native(), "Cartella non disponibile: No such file or directory (os error 2)"},
        {"k", (base / "file" / "x").native(), "Cartella non disponibile: Not a directory (os error 20)"},
        {"k", (base / "loop" / "x").native(), "Cartella non disponibile: Too many levels of symbolic links (os error 40)"},
        {"k", (base / "link").native(), "Cartella Knowledge non regolare"},
        {"k", (base / "file").native(), "Cartella Knowledge non regolare"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.folder);
        EXPECT_EQ(bind_error(r.id, r.folder), r.error);
    }
    // None of the refused binds created the store.
    EXPECT_FALSE(fs::exists(root));
    // A non-UTF-8 id passes the id checks and fails only when the binding is serialized; the JSON
    // library's message is passed through.
    EXPECT_EQ(bind_error("k\xFF", folder),
              "Serializzazione associazione: [json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF");
    // The failed serialization leaves nothing in the bindings directory.
    EXPECT_EQ(test::names_in(source_binding_path(root, "k\xFF").parent_path()), std::vector<std::string>{});
}

TEST_F(Binding, FirstBindChecksTheSourcesRecords) {
    // A link inside the folder that points outside it: lexically inside, but really outside.
    fs::create_symlink(outside / "x.docx", folder / "escape.docx");
    struct row {
        std::string original;
        std::string error;
    };
    // A first bind accepts existing k-1 records whose originals lie under the folder, even if gone
    // or in a subfolder. It refuses records that are lexically outside (including the folder
    // itself and "..") and, with a different message, those whose resolved path leaves the folder.
    const std::vector<row> rows = {
        {(folder / "gone.docx").native(), "bound: " + folder.native()},
        {(folder / "sub" / "b.docx").native(), "bound: " + folder.native()},
        {(outside / "x.docx").native(), "Record preesistente fuori dalla cartella Knowledge"},
        {folder.native(), "Record preesistente fuori dalla cartella Knowledge"},
        {folder.native() + "/../outside/x.docx", "Record preesistente fuori dalla cartella Knowledge"},
        {(folder / "escape.docx").native(), "Originale preesistente fuori dalla cartella"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.original);
        // A fresh store for each row makes every bind a first bind. root is reassigned, so later
        // fixture helpers use it.
        test::temp_dir fresh;
        root = test::store_root(fresh);
        plant_record(root, test::make_record("k-1", r.original));
        // A record of another source lying outside the folder never blocks the bind.
        plant_record(root, test::make_record("other", (outside / "x.docx").native()));
        EXPECT_EQ(bind_error("k-1", folder), r.error);
        // The binding file exists exactly when the bind succeeded.
        EXPECT_EQ(fs::exists(source_binding_path(root, "k-1")), r.error.starts_with("bound"));
    }
    test::temp_dir fresh;
    root = test::store_root(fresh);
    write_file(folder / "plain", "x");
    // A record whose path passes through a regular file makes the check itself fail with ENOTDIR.
    plant_record(root, test::make_record("k-1", (folder / "plain" / "x.docx").native()));
    EXPECT_EQ(bind_error("k-1", folder), "Verifica originale preesistente: Not a directory (os error 20)");
    // A bad record anywhere in the registry fails a first bind.
    write_file(registry_directory(root) / "bad.json", "{");
    // Only the prefix is compared; the parser's detail follows it.
    EXPECT_EQ(bind_error("k-1", folder).substr(0, 20), "Record non valido: [");
}

TEST_F(Binding, AFolderReachedThroughALinkHigherUpBindsListsAndImports) {
    // The link is a sibling of the temporary directory, pointing at it.
    fs::create_directory_symlink(base, base.parent_path() / (base.filename().native() + "-link"));
    path via = base.parent_path() / (base.filename().native() + "-link") / "K";
    knowledge_folder_binding b = bind_ok("k-1", via);
    // The stored folder is the resolved path, not the spelling through the link.
    EXPECT_EQ(b.folderPath, folder.native());
    // The guard accepts DOCX paths spelt through the link as well as the resolved ones.
    EXPECT_EQ(guard("k-1", via / "a.docx"), "ok");
    EXPECT_EQ(guard("k-1", via / "sub" / "b.docx"), "ok");
    EXPECT_EQ(guard("k-1", folder / "a.docx"), "ok");
    plant_record(root, test::make_record("k-1", (via / "a.docx").native()));
    // The listing matched the record's link spelling when asked through the link, and listed
    // nothing when asked with the resolved folder.
    EXPECT_EQ(listing("k-1", via), (via / "a.docx").native() + ";");
    EXPECT_EQ(listing("k-1", folder), "");
    // The link sits outside the temporary directory, so its cleanup would not remove it.
    fs::remove(base.parent_path() / (base.filename().native() + "-link"));
}

TEST_F(Binding, TheImportGuardConfinesTheDocx) {
    fs::create_symlink(folder / "a.docx", folder / "inner-link.docx");
    fs::create_symlink(outside / "x.docx", folder / "outer-link.docx");
    fs::create_directory_symlink(outside, folder / "out");
    fs::create_directory_symlink(folder / "loop", folder / "loop");
    fs::create_directories(folder / "dir.docx");
    // Before any bind the guard fails on the missing binding, not on the path.
    EXPECT_EQ(guard("k-1", folder / "a.docx"), "Associazione fonte Knowledge mancante");
    bind_ok("k-1", folder);
    struct row {
        std::string docx;
        std::string result;
    };
    const std::string f = folder.native();
    // Doubled slashes and "." are accepted but ".." is not. "Kx/a.docx" shares the folder's string
    // prefix yet lies outside it. Links to files, inside or out, and directories count as not
    // regular. A path through a directory link that leads outside fails only after resolution.
    const std::vector<row> rows = {
        {f + "/a.docx", "ok"},
        {f + "//sub/./b.docx", "ok"},
        {"a.docx", "Percorso DOCX non valido"},
        {f + "/sub/../a.docx", "Percorso DOCX non valido"},
        {f + std::string("/a.docx\0.x", 10), "Percorso DOCX non valido"},
        {(outside / "x.docx").native(), "DOCX fuori dalla cartella Knowledge associata"},
        {f, "DOCX fuori dalla cartella Knowledge associata"},
        {f + "x/a.docx", "DOCX fuori dalla cartella Knowledge associata"},
        {f + "/inner-link.docx", "DOCX originale non regolare"},
        {f + "/outer-link.docx", "DOCX originale non regolare"},
        {f + "/dir.docx", "DOCX originale non regolare"},
        {f + "/missing.docx", "Documento originale non disponibile: No such file or directory (os error 2)"},
        {f + "/loop/a.docx", "Documento originale non disponibile: Too many levels of symbolic links (os error 40)"},
        {f + "/out/x.docx", "Percorso effettivo DOCX fuori dalla fonte"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.docx);
        EXPECT_EQ(guard("k-1", r.docx), r.result);
    }
    // A whitespace-only id here is "non valido".
    EXPECT_EQ(guard(" ", f + "/a.docx"), "ID fonte Knowledge non valido");
}

TEST_F(Binding, FolderListingAnswersOnlyForTheBoundFolder) {
    // Listing before any bind reports the missing binding.
    EXPECT_EQ(listing("k-1", folder), "Associazione Knowledge non presente");
    bind_ok("k-1", folder);
    const std::string f = folder.native();
    plant_record(root, test::make_record("k-1", f + "/a.docx"));
    plant_record(root, test::make_record("k-1", f + "/sub/b.docx"));
    // The folder itself, a path outside it, and another source's record are all planted so that
    // the listing must leave each of them out.
    plant_record(root, test::make_record("k-1", f));
    plant_record(root, test::make_record("k-1", (outside / "x.docx").native()));
    plant_record(root, test::make_record("k-2", f + "/c.docx"));
    std::string got = listing("k-1", folder);
    EXPECT_NE(got.find(f + "/a.docx;"), std::string::npos);
    EXPECT_NE(got.find(f + "/sub/b.docx;"), std::string::npos);
    // Exactly the two documents under the folder are listed.
    EXPECT_EQ(std::count(got.begin(), got.end(), ';'), 2);

    fs::create_directory_symlink(folder, base / "link");
    write_file(base / "file", "x");
    struct row {
        std::string folder;
        std::string error;
    };
    // The same path and file-type checks as binding, but with this function's own messages, and a
    // folder that is only inside the bound one is refused.
    const std::vector<row> rows = {
        {"K", "Percorso cartella Knowledge non valido"},
        {f + "/../K", "Percorso cartella Knowledge non valido"},
        {(base / "gone").native(), "Cartella Knowledge non disponibile: No such file or directory (os error 2)"},
        {(base / "link").native(), "Cartella Knowledge non regolare"},
        {(base / "file").native(), "Cartella Knowledge non regolare"},
        {f + "/sub", "La cartella non corrisponde alla fonte Knowledge associata"},
        {outside.native(), "La cartella non corrisponde alla fonte Knowledge associata"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.folder);
        EXPECT_EQ(listing("k-1", r.folder), r.error);
    }
    EXPECT_EQ(listing(std::string(257, 'x'), folder), "ID fonte Knowledge non valido");
    // Unlike the bound listing, this read needs no binding to match: given sub it lists the one
    // record below it.
    auto direct = read_docx_records_for_folder(root, "k-1", f + "/sub");
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ(direct->size(), 1u);
    // It still refuses a relative folder.
    EXPECT_EQ(read_docx_records_for_folder(root, "k-1", "rel").message(), "Percorso cartella Knowledge non valido");
}

TEST_F(Binding, BadBindingFilesAreRefused) {
    knowledge_folder_binding b = bind_ok("k-1", folder);
    path file = source_binding_path(root, "k-1");
    std::string pretty = read_file(file);
    struct row {
        std::string name;
        std::function<void()> plant;
        std::string error;
    };
    // The size limit is exact: padded to k_max_binding_bytes it reads, one byte more and it is
    // refused. Parsed content must agree with the id, version 1 and an absolute folder. Duplicate
    // or missing keys are refused, while a positional array is accepted. A link or directory in
    // the file's place, or a linked bindings directory, is refused as not safe.
    const std::vector<row> rows = {
        {"oversized", [&] { write_file(file, pretty + std::string(k_max_binding_bytes + 1 - pretty.size(), ' ')); },
         "Associazione fonte non sicura"},
        {"at the limit", [&] { write_file(file, pretty + std::string(k_max_binding_bytes - pretty.size(), ' ')); }, "ok"},
        {"foreign id", [&] { write_file(file, json::to_pretty(to_json(knowledge_folder_binding{1, "k-2", b.folderPath}))); },
         "Associazione fonte incoerente"},
        {"version 2", [&] { write_file(file, json::to_pretty(to_json(knowledge_folder_binding{2, "k-1", b.folderPath}))); },
         "Associazione fonte incoerente"},
        {"relative folder", [&] { write_file(file, json::to_pretty(to_json(knowledge_folder_binding{1, "k-1", "K"}))); },
         "Associazione fonte incoerente"},
        {"duplicate key", [&] {
             write_file(file, "{\"schemaVersion\":1,\"sourceId\":\"k-1\",\"folderPath\":\"/a\",\"folderPath\":\"/b\"}");
         }, "Associazione fonte non valida: duplicate field `folderPath`"},
        {"array form", [&] { write_file(file, "[1, \"k-1\", \"" + b.folderPath + "\"]"); }, "ok"},
        {"missing key", [&] { write_file(file, "{\"schemaVersion\":1,\"sourceId\":\"k-1\"}"); },
         "Associazione fonte non valida: missing field `folderPath`"},
        {"link", [&] {
             fs::remove(file);
             write_file(base / "elsewhere.json", pretty);
             fs::create_symlink(base / "elsewhere.json", file);
         }, "Associazione fonte non sicura"},
        {"directory", [&] { fs::remove(file); fs::create_directories(file); }, "Associazione fonte non sicura"},
        {"bindings directory a link", [&] {
             fs::rename(file.parent_path(), base / "moved");
             fs::create_directory_symlink(base / "moved", file.parent_path());
         }, "Directory associazioni non sicura"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row changes the binding, then checks that the read, bind, guard and listing all
        // report the same failure.
        r.plant();
        auto got = read_knowledge_source_folder(root, "k-1");
        EXPECT_EQ(got.ok() ? std::string("ok") : got.message(), r.error);
        if (r.error != "ok") {
            EXPECT_EQ(bind_error("k-1", folder), r.error);
            EXPECT_EQ(guard("k-1", folder / "a.docx"), r.error);
            EXPECT_EQ(listing("k-1", folder), r.error);
        }
        // The bindings directory is rebuilt with the original text so that every row starts from a
        // sound binding.
        fs::remove_all(file.parent_path());
        fs::remove_all(base / "moved");
        fs::create_directories(file.parent_path());
        write_file(file, pretty);
    }
    // The bindings directory a file: every source is affected.
    fs::remove_all(file.parent_path());
    // With a file in place of the bindings directory, even a never-bound id fails to bind.
    write_file(file.parent_path(), "x");
    EXPECT_EQ(bind_error("k-9", folder), "Directory associazioni non sicura");
}

// A process remembers the bindings it read, but every call sees what another process did to a
// binding file since, by any means and within the same clock tick.
TEST_F(Binding, ChangesMadeByOtherProcessesAreSeenByTheNextCall) {
    // An equal-length name means a rewrite keeps the file's size, so size alone cannot reveal the
    // change.
    const path other = base / "L";  // as long as the bound folder's path, so a rewrite keeps the size
    fs::create_directories(other);
    auto pretty_for = [](std::string_view id, const path& f) {
        return json::to_pretty(to_json(knowledge_folder_binding{1, std::string(id), f.native()}));
    };
    struct row {
        std::string name;
        std::function<void(const std::string& id, const path& file)> change;
        std::string read;   // the outcome of the next read: "bound: <folder>", "none" or the message
        std::string guard;  // and of the next import guard for K/a.docx
    };
    const std::vector<row> rows = {
        {"removed", [&](const std::string&, const path& file) { fs::remove(file); }, "none",
         "Associazione fonte Knowledge mancante"},
        {"rewritten in place, same size and time",
         [&](const std::string& id, const path& file) { test::overwrite_keeping_time(file, pretty_for(id, other)); },
         "bound: " + other.native(), "DOCX fuori dalla cartella Knowledge associata"},
        {"replaced by a file of the same size and time (another inode)",
         [&](const std::string& id, const path& file) {
             // The replacement gets the old file's access and modification times before being
             // renamed over it, so only the inode differs.
             struct ::stat before {};
             ASSERT_EQ(::lstat(file.c_str(), &before), 0);
             const path next = base / "next.json";
             write_file(next, pretty_for(id, other));
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, next.c_str(), times, 0), 0);
             fs::rename(next, file);
         },
         "bound: " + other.native(), "DOCX fuori dalla cartella Knowledge associata"},
        {"damaged in place, same size and time",
         [&](const std::string&, const path& file) {
             // Same size and times, but no longer parsable.
             test::overwrite_keeping_time(file, std::string(fs::file_size(file), '{'));
         },
         "Associazione fonte non valida: ", "Associazione fonte non valida: "},
        {"changed through another hard link",
         [&](const std::string& id, const path& file) {
             // A hard link shares the inode: writing through it changes the binding's content
             // without touching the binding's own name.
             const path link = base / ("link-" + id + ".json");
             ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
             test::overwrite_keeping_time(link, pretty_for(id, other));
         },
         "bound: " + other.native(), "DOCX fuori dalla cartella Knowledge associata"},
        {"the bindings directory replaced by another",
         [&](const std::string& id, const path& file) {
             // The whole directory is replaced with a fresh one holding a new binding file under
             // the same name.
             fs::rename(file.parent_path(), base / "old-bindings");
             fs::create_directories(file.parent_path());
             write_file(file, pretty_for(id, other));
         },
         "bound: " + other.native(), "DOCX fuori dalla cartella Knowledge associata"},
    };
    int index = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row uses its own id because earlier rows leave their bindings altered.
        const std::string id = "k-" + std::to_string(++index);
        bind_ok(id, folder);
        const path file = source_binding_path(root, id);
        // This process has read the binding (the second read is served from memory).
        EXPECT_EQ(guard(id, folder / "a.docx"), "ok");
        EXPECT_EQ(guard(id, folder / "a.docx"), "ok");
        // The change is made in a child process. The lambda turns any failed check inside the
        // change into a return of 1, so the parent's ASSERT stops the row.
        ASSERT_EQ(test::run_in_child([&] {
                      const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
                      const int before = result->total_part_count();
                      r.change(id, file);
                      for (int i = before; i < result->total_part_count(); ++i) {
                          if (result->GetTestPartResult(i).failed()) return 1;
                      }
                      return 0;
                  }),
                  0);
        auto now = read_knowledge_source_folder(root, id);
        // Flattens the read into a message, "none", or "bound: <folder>" to match the row's
        // expectation.
        const std::string got = !now ? now.message() : *now ? "bound: " + (*now)->folderPath : "none";
        const std::string guarded = guard(id, folder / "a.docx");
        // For damage only the message prefix is fixed, since the parser's detail follows, and the
        // guard must report the very same message as the read.
        if (r.read.ends_with(": ")) {
            EXPECT_TRUE(got.starts_with(r.read)) << got;
            EXPECT_EQ(guarded, got);
        } else {
            EXPECT_EQ(got, r.read);
            EXPECT_EQ(guarded, r.guard);
        }
    }
}

}  // namespace
}  // namespace velt::knowledge_registry
