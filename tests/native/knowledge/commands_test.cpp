/*
 * Exercises the knowledge commands through the fixture's host and checks their exact messages.
 * Folder arguments are refused in a fixed order with texts that differ per command, imports in
 * their own order, and data-directory and job failures carry a prefix per command. Further tests
 * cover the size limit checked before reading, a DOCX swapped for a link between the checks and
 * the open, the refusal of other spellings of a granted path, and a bind, concurrent import, list
 * and recover round down to the recovery's exact reply.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "commands_fixture.hpp"
#include "knowledge/registry.hpp"
#include "knowledge/registry_binding.hpp"
#include "support/files.hpp"

namespace velt::test {
namespace {

using namespace knowledge_commands;

struct Commands : knowledge_fixture, ::testing::Test {};

using folder_command = result<json::value> (*)(const knowledge_host&, const std::string&, const std::string&);

// Each case fails at a later check than the one before, and all three commands must report it with
// their own text; the source ID is checked before the folder.
TEST_F(Commands, FolderChecksInOrderWithEachCommandsTexts) {
    grant(temp.path());  // everything in the temporary folder, links included
    const fs::path link = temp.path() / "collegamento";
    fs::create_directory_symlink(folder, link);
    // Created and removed, leaving a path that no longer exists.
    const fs::path gone = temp.path() / "rimossa";
    fs::create_directory(gone);
    fs::remove(gone);
    const fs::path file = temp.path() / "file.txt";
    write_file(file, "x");
    // IDs over the length limit in bytes: 257 ASCII bytes, and 129 two-byte characters, which make
    // 258 bytes.
    const std::string long_id(257, 'a');
    const std::string long_two_byte = std::string(" ") + std::string(256, 'b');
    std::string two_byte;
    for (int i = 0; i < 129; ++i) two_byte += "è";

    struct row {
        std::string source;
        std::string folder;
        std::array<std::string, 3> messages;  // list, recover, bind
    };
    const std::string enoent = "No such file or directory (os error 2)";
    // A relative path and a path with .. are refused before the grant is checked, though the
    // latter names the granted folder; / lies outside the grant; a link to the folder and a file
    // are both refused as not regular.
    const row cases[] = {
        {" \n", folder, {"ID fonte Knowledge non valido", "ID fonte Knowledge non valido", "ID fonte Knowledge non valido"}},
        {long_id, folder, {"ID fonte Knowledge non valido", "ID fonte Knowledge non valido", "ID fonte Knowledge non valido"}},
        {long_two_byte, folder, {"ID fonte Knowledge non valido", "ID fonte Knowledge non valido", "ID fonte Knowledge non valido"}},
        {two_byte, folder, {"ID fonte Knowledge non valido", "ID fonte Knowledge non valido", "ID fonte Knowledge non valido"}},
        {"k-1", "relativa/cartella", {"Percorso cartella Knowledge non valido", "Percorso cartella Knowledge non valido", "Percorso cartella Knowledge non valido"}},
        {"k-1", folder.string() + "/../Documenti", {"Percorso cartella Knowledge non valido", "Percorso cartella Knowledge non valido", "Percorso cartella Knowledge non valido"}},
        {"k-1", "/", {"Cartella Knowledge non autorizzata", "Cartella Knowledge non autorizzata", "Cartella Knowledge non autorizzata"}},
        {"k-1", gone, {"Cartella Knowledge non disponibile: " + enoent, "Cartella Knowledge non disponibile: " + enoent, "Cartella non disponibile: " + enoent}},
        {"k-1", link, {"La fonte Knowledge non e' una directory regolare", "Cartella Knowledge non regolare", "Il percorso non indica una directory regolare"}},
        {"k-1", file, {"La fonte Knowledge non e' una directory regolare", "Cartella Knowledge non regolare", "Il percorso non indica una directory regolare"}},
    };
    const folder_command commands[] = {list_registered_docx_for_knowledge, recover_registered_docx_for_knowledge,
                                       bind_knowledge_source_folder};
    for (const auto& c : cases) {
        for (std::size_t k = 0; k < 3; ++k) {
            SCOPED_TRACE(c.messages[k] + " / " + c.folder);
            auto outcome = commands[k](host, c.source, c.folder);
            ASSERT_FALSE(outcome.ok());
            EXPECT_EQ(outcome.message(), c.messages[k]);
        }
    }
    EXPECT_FALSE(fs::exists(root())) << "a refused call creates no store";
}

TEST_F(Commands, ADataDirectoryFailureAndAFailedJobHaveTheirPrefixes) {
    grant(folder);
    // A copy of the host with one part broken; the fixture's host stays intact for the last call.
    knowledge_host broken = host;
    broken.app_local_data_dir = []() -> result<fs::path> { return fail("nessuna home"); };
    EXPECT_EQ(bind_knowledge_source_folder(broken, "k-1", folder).message(), "Directory dati non disponibile: nessuna home");
    EXPECT_EQ(import_docx_for_knowledge(broken, (folder / "a.docx").string(), "k-1").message(),
              "Directory dati non disponibile: nessuna home");

    knowledge_host failing = host;
    // A job that throws is caught, and its text gets each command's own prefix.
    failing.run_blocking = [](const job&) -> result<json::value> { throw std::runtime_error("pool fermo"); };
    EXPECT_EQ(bind_knowledge_source_folder(failing, "k-1", folder).message(), "Associazione interrotta: pool fermo");
    EXPECT_EQ(list_registered_docx_for_knowledge(failing, "k-1", folder).message(), "Lettura registro interrotta: pool fermo");
    EXPECT_EQ(recover_registered_docx_for_knowledge(failing, "k-1", folder).message(), "Recupero DOCX interrotto: pool fermo");
    EXPECT_EQ(import_docx_for_knowledge(failing, put_docx("a.docx", "x").string(), "k-1").message(),
              "Importazione interrotta: pool fermo");
    EXPECT_TRUE(bind_knowledge_source_folder(host, "k-1", folder).ok()) << "later calls work normally";
}

TEST_F(Commands, ImportChecksInOrder) {
    // Flat: the files of sub lie outside the grant, while the folder's own files are inside it.
    grant(folder, false);  // flat: the folder and its direct entries
    ASSERT_TRUE(bind_knowledge_source_folder(host, "k-1", folder).ok());
    const fs::path sub = folder / "sub";
    fs::create_directory(sub);
    write_file(sub / "dentro.docx", simple_docx("x"));
    const fs::path target = put_docx("vero.docx", "vero");
    fs::create_symlink(target, folder / "link.docx");
    // Rows in check order: source ID, absolute path, .docx extension (a bare .docx name counts as
    // none), grant, regular file, then the binding, which refuses k-2 though manca.docx does not
    // exist.
    struct row {
        std::string path;
        std::string source;
        std::string message;
    } cases[] = {
        {(folder / "a.docx").string(), "  ", "ID fonte Knowledge non valido"},
        {"relativo.docx", "k-1", "Percorso DOCX non assoluto"},
        {(folder / "a.doc").string(), "k-1", "Formato non supportato: richiesto DOCX"},
        {(folder / "senza").string(), "k-1", "Formato non supportato: richiesto DOCX"},
        {(folder / ".docx").string(), "k-1", "Formato non supportato: richiesto DOCX"},
        {(sub / "dentro.docx").string(), "k-1", "Documento fuori dalle cartelle autorizzate"},
        {(temp.path() / "fuori.docx").string(), "k-1", "Documento fuori dalle cartelle autorizzate"},
        {(folder / "link.docx").string(), "k-1", "DOCX originale non regolare"},
        {(folder / "manca.docx").string(), "k-2", "Associazione fonte Knowledge mancante"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message + " / " + c.path);
        auto outcome = import_docx_for_knowledge(host, c.path, c.source);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.message(), c.message);
    }
    // The extension check ignores case and looks only at the last extension.
    auto upper = put_docx("MAIUSCOLO.DOCX", "grande");
    EXPECT_TRUE(import_docx_for_knowledge(host, upper.string(), "k-1").ok());
    auto two = put_docx("due.bak.docx", "due");
    EXPECT_TRUE(import_docx_for_knowledge(host, two.string(), "k-1").ok());
}

TEST_F(Commands, TheSizeLimitIsCheckedBeforeReading) {
    grant(folder);
    ASSERT_TRUE(bind_knowledge_source_folder(host, "k-1", folder).ok());
    const fs::path big = folder / "grande.docx";
    {
        auto fd = files::open(big, O_WRONLY | O_CREAT, 0644);
        ASSERT_TRUE(fd.ok()) << fd.message();
        // A sparse file one byte over the limit, refused by its size before any reading.
        ASSERT_EQ(::ftruncate(fd->get(), k_max_docx_bytes + 1), 0);
    }
    EXPECT_EQ(import_docx_for_knowledge(host, big.string(), "k-1").message(), "DOCX troppo grande");
    fs::resize_file(big, k_max_docx_bytes);  // exactly the limit is read; the zeros are no archive
    auto at_limit = import_docx_for_knowledge(host, big.string(), "k-1");
    ASSERT_FALSE(at_limit.ok());
    // At the limit the file is read, so the failure comes from its contents.
    EXPECT_NE(at_limit.message(), "DOCX troppo grande");
}

TEST_F(Commands, ADocxSwappedForALinkAfterTheGuardIsNotRead) {
    grant(folder);
    ASSERT_TRUE(bind_knowledge_source_folder(host, "k-1", folder).ok());
    const fs::path outside = temp.path() / "segreto.docx";
    write_file(outside, simple_docx("segreto"));
    const fs::path docx = put_docx("a.docx", "pubblico");
    // The hook runs inside the job between the path checks and the open, turning the checked path
    // into a link to a file outside the folder.
    auto swapped = import_docx_job(root(), "k-1", docx.string(), [&] {
        fs::remove(docx);
        fs::create_symlink(outside, docx);
    });
    ASSERT_FALSE(swapped.ok());
    // The open does not follow the final link and reports ELOOP's text, so the outside file is not
    // read.
    EXPECT_EQ(swapped.message(), "Apertura DOCX fallita: Too many levels of symbolic links (os error 40)");
}

// An import is registered under the path it was given, and a folder's listing returns the records
// spelt under that folder: only the spellings of the grant itself are accepted, so every imported
// document is found again by the listing of the folder as picked.
TEST_F(Commands, AnImportThroughAnotherSpellingOfAGrantedPathIsRefused) {
    const fs::path via = temp.path() / "via";  // a link higher up, as a linked home folder is
    fs::create_directory_symlink(temp.path(), via);
    const fs::path picked = via / "Documenti";
    grant(picked);  // picked through the link: granted as written and in its canonical form
    ASSERT_TRUE(bind_knowledge_source_folder(host, "k-1", picked).ok());
    put_docx("a.docx", "uno");
    const fs::path other = temp.path() / "altro";
    // A second link to the same parent, never granted.
    fs::create_directory_symlink(temp.path(), other);
    struct row {
        fs::path path;
        std::string outcome;  // "ok" or the message
    } cases[] = {
        {"/proc/self/root" + (folder / "a.docx").string(), "Documento fuori dalle cartelle autorizzate"},
        {"/proc/self/root" + (picked / "a.docx").string(), "Documento fuori dalle cartelle autorizzate"},
        {other / "Documenti" / "a.docx", "Documento fuori dalle cartelle autorizzate"},
        {picked / "a.docx", "ok"},
        {fs::canonical(folder) / "a.docx", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto outcome = import_docx_for_knowledge(host, c.path.string(), "k-1");
        EXPECT_EQ(outcome.ok() ? "ok" : outcome.message(), c.outcome);
    }
    // Each registered record is listed by the folder it was spelt under; nothing else was registered.
    for (const fs::path& listed_folder : {picked, fs::canonical(folder)}) {
        auto listed = list_registered_docx_for_knowledge(host, "k-1", listed_folder.string());
        ASSERT_TRUE(listed.ok()) << listed.message();
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ((*listed)[0]["originalPath"], (listed_folder / "a.docx").string());
    }
    auto all = knowledge_registry::read_docx_records_for_source(root(), "k-1");
    ASSERT_TRUE(all.ok()) << all.message();
    // Two records in all: the same file registered once per accepted spelling.
    EXPECT_EQ(all->size(), 2u);
}

TEST_F(Commands, BindImportListAndRecoverThroughTheCommands) {
    grant(folder);
    // The bound folder is stored in canonical form whatever redundant slashes and dots were given.
    auto bound = bind_knowledge_source_folder(host, "k-1", folder.string() + "//./");
    ASSERT_TRUE(bound.ok()) << bound.message();
    EXPECT_EQ(json::to_compact(*bound),
              R"({"schemaVersion":1,"sourceId":"k-1","folderPath":")" + fs::canonical(folder).string() + "\"}");

    std::vector<std::thread> threads;
    // Pre-filled with failures so a slot no thread wrote fails the check; each thread writes only
    // its own index, and p is copied into it.
    std::vector<result<json::value>> outcomes(4, fail("not run"));
    for (int i = 0; i < 4; ++i) {
        auto p = put_docx("doc" + std::to_string(i) + ".docx", "testo " + std::to_string(i));
        threads.emplace_back([&, i, p] { outcomes[i] = import_docx_for_knowledge(host, p.string(), "k-1"); });
    }
    for (auto& t : threads) t.join();
    for (const auto& o : outcomes) ASSERT_TRUE(o.ok()) << o.message();

    auto listed = list_registered_docx_for_knowledge(host, "k-1", folder);
    ASSERT_TRUE(listed.ok()) << listed.message();
    ASSERT_EQ(listed->size(), 4u);
    EXPECT_EQ((*listed)[0].size(), 6u);

    fs::remove(folder / "doc2.docx");
    // doc2 was removed after its import, so recovery reports it missing yet still returns its
    // cached text.
    auto recovered = recover_registered_docx_for_knowledge(host, "k-1", folder);
    ASSERT_TRUE(recovered.ok()) << recovered.message();
    int missing = 0;
    for (const auto& r : *recovered)
        if (r["originalStatus"] == "missing") {
            ++missing;
            EXPECT_EQ(r["text"], "testo 2");
        }
    EXPECT_EQ(missing, 1);
}

// The recovery's reply, byte for byte: without the option every record carries its cached text;
// asked for the texts of missing originals only, a present original's element has both null.
TEST_F(Commands, TheRecoveryReplyWithAndWithoutTheTextsOfPresentOriginals) {
    grant(folder);
    ASSERT_TRUE(bind_knowledge_source_folder(host, "k-1", folder).ok());
    for (const char* name : {"a.docx", "b.docx"}) {
        auto p = put_docx(name, std::string("testo di ") + name);
        ASSERT_TRUE(import_docx_for_knowledge(host, p.string(), "k-1").ok());
    }
    fs::remove(folder / "b.docx");
    // Records straight from the registry, in the order the expected reply follows.
    auto records = knowledge_registry::read_docx_records_for_source(root(), "k-1");
    ASSERT_TRUE(records.ok()) << records.message();
    ASSERT_EQ(records->size(), 2u);
    // Each record's own keys, then the three of the recovery.
    auto element = [](const knowledge_registry::document_record& r, const std::string& rest) {
        std::string keys = json::to_compact(knowledge_registry::to_json(r));
        // Drops the closing brace so the recovery's three keys continue the same object.
        keys.pop_back();
        return keys + "," + rest + "}";
    };
    auto reply_of = [&](bool missing_only) {
        std::string out = "[";
        for (const auto& r : *records) {
            // b.docx was removed, so its record is the missing one.
            const bool gone = fs::path(r.originalPath).filename() == "b.docx";
            std::string rest = gone ? R"("text":"testo di b.docx","cacheError":null,"originalStatus":"missing")"
                               : missing_only ? R"("text":null,"cacheError":null,"originalStatus":"present")"
                                              : R"("text":"testo di a.docx","cacheError":null,"originalStatus":"present")";
            // A comma before every element but the first: after the opening bracket alone the size
            // is 1.
            out += (out.size() > 1 ? "," : "") + element(r, rest);
        }
        return out + "]";
    };

    auto plain = recover_registered_docx_for_knowledge(host, "k-1", folder);
    ASSERT_TRUE(plain.ok()) << plain.message();
    // Without the option the reply equals the one for every_record.
    EXPECT_EQ(json::to_compact(*plain), reply_of(false));
    auto every = recover_registered_docx_for_knowledge(host, "k-1", folder, knowledge_recovery::cached_texts::every_record);
    ASSERT_TRUE(every.ok()) << every.message();
    EXPECT_EQ(json::to_compact(*every), reply_of(false));
    auto missing = recover_registered_docx_for_knowledge(host, "k-1", folder,
                                                         knowledge_recovery::cached_texts::missing_originals);
    ASSERT_TRUE(missing.ok()) << missing.message();
    EXPECT_EQ(json::to_compact(*missing), reply_of(true));
}

}  // namespace
}  // namespace velt::test
