// Crash safety: every write step of every store write, failed with an error and cut by ending the
// process at that instant; the next operation repairs or reports, and nothing is lost or changed.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <tuple>

#include <sys/stat.h>

#include "knowledge/cache.hpp"
#include "knowledge/registry.hpp"
#include "knowledge/registry_binding.hpp"
#include "support/fault.hpp"
#include "support/store_fixture.hpp"

namespace velt {
namespace {

namespace fs = std::filesystem;
using knowledge_registry::document_record;
using test::names_in;
using test::read_file;
using test::snapshot;
using test::write_file;

const std::string k_eio = "Input/output error (os error 5)";

// One store write under test.
struct scenario {
    std::string name;
    // Builds the state before the write in a fresh store.
    std::function<void(const fs::path& base)> setup;
    // The write; "ok" or its message.
    std::function<std::string(const fs::path& base)> write;
    // Every fault point the write passes, in order, with the message when it fails there
    // ("ok" when the write has committed by then and still succeeds).
    std::vector<std::pair<std::string, std::string>> points;
    // Checks the store after a failed, crashed or completed write, and runs the next operation.
    // `committed` is false after a failure before the commit point, true after success, and unset
    // after a crash (old or new state both acceptable, never a mix).
    std::function<void(const fs::path& base, std::optional<bool> committed)> check;
};

fs::path root_of(const fs::path& base) { return base / "knowledge-cache"; }

// --- The cache -----------------------------------------------------------------------------------

const std::string k_docx_bytes = "PK\3\4 bytes";
const std::string k_new_text = "Il testo nuovo";

fs::path original_of(const fs::path& base) { return base / "docs" / "a.docx"; }

fs::path entry_of(const fs::path& base) {
    return knowledge_cache::path_directory(root_of(base), original_of(base).native()) /
           knowledge_cache::entry_name(knowledge_cache::sha256_bytes(k_docx_bytes), knowledge_cache::sha256_bytes(k_new_text));
}

std::string persist(const fs::path& base) {
    auto r = knowledge_cache::persist_docx_txt_from_bytes(root_of(base), original_of(base), k_docx_bytes, k_new_text);
    return r.ok() ? "ok" : r.message();
}

// The lookup serves the new text or nothing, never the damaged text; the verified read likewise.
void check_cache(const fs::path& base, std::optional<bool> committed) {
    auto hit = knowledge_cache::lookup_cached_docx_txt(root_of(base), original_of(base).native(), k_docx_bytes);
    ASSERT_TRUE(hit.ok()) << hit.message();
    if (committed) { EXPECT_EQ(hit->has_value(), *committed); }
    if (*hit) { EXPECT_EQ((*hit)->text, k_new_text); }
    auto served = knowledge_cache::read_verified_cached_docx_txt(root_of(base), original_of(base),
                                                                 knowledge_cache::sha256_bytes(k_docx_bytes),
                                                                 entry_of(base) / "content.txt");
    if (served) { EXPECT_EQ(*served, k_new_text); }
    // No staging directory is left after a failure.
    if (committed == false) {
        for (const auto& n : names_in(entry_of(base).parent_path())) EXPECT_FALSE(n.starts_with(".tmp-")) << n;
    }
    // The next import stores the text and serves it.
    EXPECT_EQ(persist(base), "ok");
    auto again = knowledge_cache::lookup_cached_docx_txt(root_of(base), original_of(base).native(), k_docx_bytes);
    ASSERT_TRUE(again.ok() && again->has_value());
    EXPECT_EQ((*again)->text, k_new_text);
}

std::vector<std::pair<std::string, std::string>> cache_write_points() {
    return {{"cache.mkdir_path", "Creazione directory cache: " + k_eio},
            {"cache.mkdir_staging", "Creazione cache temporanea: " + k_eio},
            {"cache.write_content", "Scrittura TXT: " + k_eio},
            {"cache.write_metadata", "Scrittura metadati: " + k_eio}};
}

scenario cache_new_entry() {
    auto points = cache_write_points();
    points.emplace_back("cache.rename_new", "Finalizzazione cache: " + k_eio);
    return {"cache_new_entry", [](const fs::path& base) { write_file(original_of(base), k_docx_bytes); }, persist, points,
            check_cache};
}

scenario cache_replace_damaged_entry() {
    auto points = cache_write_points();
    points.emplace_back("cache.rename_aside", "Backup cache corrotta: " + k_eio);
    points.emplace_back("cache.rename_replace", "Sostituzione cache fallita: " + k_eio);
    points.emplace_back("cache.remove_aside", "ok");
    auto setup = [](const fs::path& base) {
        write_file(original_of(base), k_docx_bytes);
        ASSERT_EQ(persist(base), "ok");
        write_file(entry_of(base) / "content.txt", "damaged by hand");
    };
    auto check = [](const fs::path& base, std::optional<bool> committed) {
        // A failed replacement leaves the previous entry in place under its name.
        if (committed == false) { EXPECT_EQ(read_file(entry_of(base) / "content.txt"), "damaged by hand"); }
        check_cache(base, committed);
    };
    return {"cache_replace_damaged_entry", setup, persist, points, check};
}

// --- The registry --------------------------------------------------------------------------------

const std::string old_digest(64, 'a');
const std::string new_digest(64, 'b');

fs::path cached_of(const fs::path& base) { return base / "cache" / "content.txt"; }

std::string register_doc(const fs::path& base, const std::string& digest) {
    auto r = knowledge_registry::register_docx(root_of(base), "k-1", "/docs/a.docx", cached_of(base), digest);
    return r.ok() ? "ok" : r.message();
}

std::vector<document_record> records(const fs::path& base) {
    auto r = knowledge_registry::read_docx_records_for_source(root_of(base), "k-1");
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() ? *r : std::vector<document_record>{};
}

std::vector<std::pair<std::string, std::string>> lock_points() {
    return {{"reg.lock_mkdir", "Creazione directory registro: " + k_eio},
            {"reg.lock_open", "Apertura lock registro: " + k_eio},
            {"reg.lock_flock", "Blocco registro fallito: " + k_eio}};
}

std::vector<std::pair<std::string, std::string>> record_write_points() {
    auto points = lock_points();
    points.emplace_back("reg.mkdir", "Creazione registro: " + k_eio);
    points.emplace_back("reg.write_staging", "Scrittura temporanea: " + k_eio);
    points.emplace_back("reg.fsync_staging", "Scrittura temporanea: " + k_eio);
    return points;
}

// Another source's record, which no write of k-1 may touch.
void plant_bystander(const fs::path& base) {
    document_record other = test::make_record("k-2", "/docs/other.docx");
    other.documentId = "doc-00000000-0000-4000-8000-000000000000";
    test::plant_record(root_of(base), other);
}

void check_bystander(const fs::path& base) {
    auto r = knowledge_registry::read_docx_records_for_source(root_of(base), "k-2");
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].documentId, "doc-00000000-0000-4000-8000-000000000000");
}

void check_no_staging(const fs::path& dir) {
    for (const auto& n : names_in(dir)) {
        EXPECT_FALSE(n.starts_with(".tmp-")) << n;
        EXPECT_FALSE(n.starts_with(".backup-")) << n;
    }
}

scenario record_new() {
    auto points = record_write_points();
    points.emplace_back("reg.rename_new", "Finalizzazione registro: " + k_eio);
    auto setup = [](const fs::path& base) {
        write_file(cached_of(base), "text");
        plant_bystander(base);
    };
    auto check = [](const fs::path& base, std::optional<bool> committed) {
        check_bystander(base);
        auto mine = records(base);
        if (committed) { EXPECT_EQ(mine.size(), *committed ? 1u : 0u); }
        if (!mine.empty()) { EXPECT_EQ(mine[0].originalSha256, new_digest); }
        if (committed == false) check_no_staging(knowledge_registry::registry_directory(root_of(base)));
        EXPECT_EQ(register_doc(base, new_digest), "ok");
        ASSERT_EQ(records(base).size(), 1u);
    };
    return {"record_new", setup, [](const fs::path& base) { return register_doc(base, new_digest); }, points, check};
}

scenario record_replace() {
    auto points = record_write_points();
    points.emplace_back("reg.rename_aside", "Backup registro precedente fallito: " + k_eio);
    points.emplace_back("reg.rename_replace", "Aggiornamento registro fallito: " + k_eio);
    points.emplace_back("reg.remove_backup", "ok");
    auto setup = [](const fs::path& base) {
        write_file(cached_of(base), "text");
        plant_bystander(base);
        ASSERT_EQ(register_doc(base, old_digest), "ok");
    };
    auto check = [](const fs::path& base, std::optional<bool> committed) {
        check_bystander(base);
        // The record is never lost: old or new, under its one id.
        auto mine = records(base);
        ASSERT_EQ(mine.size(), 1u);
        if (committed) { EXPECT_EQ(mine[0].originalSha256, *committed ? new_digest : old_digest); }
        EXPECT_TRUE(mine[0].originalSha256 == old_digest || mine[0].originalSha256 == new_digest);
        if (committed == false) check_no_staging(knowledge_registry::registry_directory(root_of(base)));
        EXPECT_EQ(register_doc(base, new_digest), "ok");
        auto after = records(base);
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0].documentId, mine[0].documentId);
        EXPECT_EQ(after[0].originalSha256, new_digest);
    };
    return {"record_replace", setup, [](const fs::path& base) { return register_doc(base, new_digest); }, points, check};
}

// --- Bindings ------------------------------------------------------------------------------------

fs::path folder_of(const fs::path& base) { return base / "K"; }

std::string bind(const fs::path& base) {
    auto r = knowledge_registry::bind_knowledge_source_folder(root_of(base), "k-1", folder_of(base));
    return r.ok() ? "ok" : r.message();
}

scenario binding_write() {
    auto points = lock_points();
    points.emplace_back("bind.mkdir", "Creazione associazioni: " + k_eio);
    points.emplace_back("bind.create", "Creazione associazione: " + k_eio);
    points.emplace_back("bind.write", "Scrittura associazione: " + k_eio);
    points.emplace_back("bind.flush", "Sincronizzazione associazione: " + k_eio);
    points.emplace_back("bind.close", "Scrittura associazione: " + k_eio);
    points.emplace_back("bind.rename", "Finalizzazione associazione: " + k_eio);
    // After the rename the binding is in force; a failed directory flush is still reported.
    points.emplace_back("bind.flush_directory", "Sincronizzazione associazione: " + k_eio);
    auto setup = [](const fs::path& base) {
        fs::create_directories(folder_of(base));
        plant_bystander(base);
    };
    auto check = [](const fs::path& base, std::optional<bool> committed) {
        check_bystander(base);
        auto b = knowledge_registry::read_knowledge_source_folder(root_of(base), "k-1");
        ASSERT_TRUE(b.ok()) << b.message();
        if (committed == true) { EXPECT_TRUE(b->has_value()); }
        if (*b) { EXPECT_EQ((*b)->folderPath, fs::canonical(folder_of(base)).native()); }
        fs::path dir = knowledge_registry::source_binding_path(root_of(base), "k-1").parent_path();
        if (committed == false) check_no_staging(dir);
        EXPECT_EQ(bind(base), "ok");
        auto again = knowledge_registry::read_knowledge_source_folder(root_of(base), "k-1");
        ASSERT_TRUE(again.ok() && again->has_value());
    };
    return {"binding_write", setup, bind, points, check};
}

std::vector<scenario> all_scenarios() {
    return {cache_new_entry(), cache_replace_damaged_entry(), record_new(), record_replace(), binding_write()};
}

std::vector<std::string> point_names(const scenario& s) {
    std::vector<std::string> out;
    for (const auto& p : s.points) out.push_back(p.first);
    return out;
}

TEST(CrashSafety, EveryWriteStepIsAFaultPoint) {
    for (const auto& s : all_scenarios()) {
        SCOPED_TRACE(s.name);
        test::temp_dir tmp;
        s.setup(tmp.path());
        fault::scoped_plan trace_only;
        ASSERT_EQ(s.write(tmp.path()), "ok");
        auto trace = trace_only.trace();
        // The write's own points, in order (the setup ran before the plan).
        EXPECT_EQ(trace, point_names(s));
    }
}

TEST(CrashSafety, AFailureAtAnyStepIsReportedAndChangesNothing) {
    for (const auto& s : all_scenarios()) {
        for (const auto& [point, message] : s.points) {
            SCOPED_TRACE(s.name + " @ " + point);
            test::temp_dir tmp;
            s.setup(tmp.path());
            std::string got;
            testing::internal::CaptureStderr();
            {
                fault::scoped_plan plan({{point, fault::action{EIO}}});
                got = s.write(tmp.path());
            }
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(got, message);
            const bool after_commit = message == "ok" || point == "bind.flush_directory";
            std::string warning;
            if (point == "cache.remove_aside") warning = "Cache corrotta residua in ";
            if (point == "reg.remove_backup") warning = "Backup registro residuo in ";
            if (warning.empty()) {
                EXPECT_EQ(err, "");
            } else {
                EXPECT_TRUE(err.starts_with(warning) && err.ends_with(": " + k_eio + "\n")) << err;
            }
            s.check(tmp.path(), after_commit);
        }
    }
}

TEST(CrashSafety, ACrashAtAnyStepLeavesOldOrNewAndTheNextOperationRepairs) {
    for (const auto& s : all_scenarios()) {
        for (const auto& point : point_names(s)) {
            SCOPED_TRACE(s.name + " @ " + point);
            test::temp_dir tmp;
            s.setup(tmp.path());
            int status = test::run_in_child([&] {
                fault::scoped_plan plan({{point, fault::action{0, true}}});
                (void)s.write(tmp.path());
                return 0;
            });
            ASSERT_EQ(status, fault::k_crash_exit_code);
            s.check(tmp.path(), std::nullopt);
        }
        // A crash after the last step is a completed write.
        SCOPED_TRACE(s.name + " completed");
        test::temp_dir tmp;
        s.setup(tmp.path());
        ASSERT_EQ(test::run_in_child([&] { return s.write(tmp.path()) == "ok" ? 0 : 1; }), 0);
        s.check(tmp.path(), true);
    }
}

TEST(CrashSafety, ADoubleFailureNamesWhereTheOldVersionWaits) {
    {
        SCOPED_TRACE("cache");
        test::temp_dir tmp;
        cache_replace_damaged_entry().setup(tmp.path());
        std::string got;
        {
            fault::scoped_plan plan({{"cache.rename_replace", {EIO}}, {"cache.rename_back", {ENOSPC}}});
            got = persist(tmp.path());
        }
        fs::path dir = entry_of(tmp.path()).parent_path();
        auto names = names_in(dir);
        ASSERT_EQ(names.size(), 1u);
        ASSERT_TRUE(names[0].starts_with(".corrupt-"));
        const std::string spaces(30, ' ');
        EXPECT_EQ(got, "Sostituzione fallita: " + k_eio + ";" + spaces + "ripristino fallito: No space left on device (os error 28);" +
                           spaces + "recupero disponibile in " + (dir / names[0]).native());
        EXPECT_EQ(read_file(dir / names[0] / "content.txt"), "damaged by hand");
        check_cache(tmp.path(), false);
    }
    {
        SCOPED_TRACE("registry");
        test::temp_dir tmp;
        record_replace().setup(tmp.path());
        std::string got;
        {
            fault::scoped_plan plan({{"reg.rename_replace", {EIO}}, {"reg.rename_back", {ENOSPC}}});
            got = register_doc(tmp.path(), new_digest);
        }
        fs::path dir = knowledge_registry::registry_directory(root_of(tmp.path()));
        fs::path backup;
        for (const auto& n : names_in(dir)) {
            if (n.starts_with(".backup-")) backup = dir / n;
            EXPECT_FALSE(n.starts_with(".tmp-")) << n;
        }
        ASSERT_FALSE(backup.empty());
        const std::string spaces(22, ' ');
        EXPECT_EQ(got, "Aggiornamento fallito: " + k_eio + ";" + spaces + "ripristino fallito: No space left on device (os error 28);" +
                           spaces + "backup disponibile in " + backup.native());
        // The next read puts the old record back.
        auto mine = records(tmp.path());
        ASSERT_EQ(mine.size(), 1u);
        EXPECT_EQ(mine[0].originalSha256, old_digest);
        EXPECT_FALSE(fs::exists(backup));
    }
}

// Two imports of one document at once: this one found no entry and wrote its staging directory,
// and the other one's entry, holding the very same files, was put in place before this one's
// final check. That entry is kept as it is, so this import ending where a replacement would stand
// between its two renames takes nothing away, and the other import's registration succeeds.
TEST(CrashSafety, AnImportThatEndsMidReplacementNeverTakesAwayAnIdenticalEntry) {
    test::temp_dir tmp;
    const fs::path base = tmp.path();
    write_file(original_of(base), k_docx_bytes);
    const int status = test::run_in_child([&] {
        bool other_ran = false;
        auto other_import = [&] {
            if (other_ran) return;
            other_ran = true;
            if (test::run_in_child([&] { return persist(base) == "ok" ? 0 : 1; }) != 0) ::_exit(1);
        };
        fault::scoped_plan plan({{"cache.write_metadata", fault::action{.run = other_import}},
                                 {"cache.rename_replace", fault::action{.crash = true}}});
        return persist(base) == "ok" ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    const fs::path entry = entry_of(base);
    EXPECT_EQ(names_in(entry.parent_path()), std::vector<std::string>{entry.filename().native()});
    EXPECT_EQ(read_file(entry / "content.txt"), k_new_text);
    auto registered = knowledge_registry::register_docx(root_of(base), "k-1", original_of(base), entry / "content.txt",
                                                        knowledge_cache::sha256_bytes(k_docx_bytes));
    EXPECT_TRUE(registered.ok()) << registered.message();
    check_cache(base, true);
}

TEST(CrashSafety, TheRepairItselfFailsOrCrashesWithoutLosingTheRecord) {
    auto interrupted = [](const fs::path& base) {
        record_replace().setup(base);
        ASSERT_EQ(test::run_in_child([&] {
                      fault::scoped_plan plan({{"reg.rename_replace", {0, true}}});
                      (void)register_doc(base, new_digest);
                      return 0;
                  }),
                  fault::k_crash_exit_code);
    };
    {
        test::temp_dir tmp;
        interrupted(tmp.path());
        fault::scoped_plan plan({{"reg.repair_rename", {EIO}}});
        auto r = knowledge_registry::read_docx_records_for_source(root_of(tmp.path()), "k-1");
        EXPECT_EQ(r.message(), "Ripristino registro fallito: " + k_eio);
        EXPECT_EQ(register_doc(tmp.path(), new_digest), "Ripristino registro fallito: " + k_eio);
        auto bind_r = knowledge_registry::bind_knowledge_source_folder(root_of(tmp.path()), "k-1", tmp.path());
        EXPECT_EQ(bind_r.message(), "Ripristino registro fallito: " + k_eio);
    }
    {
        test::temp_dir tmp;
        interrupted(tmp.path());
        ASSERT_EQ(test::run_in_child([&] {
                      fault::scoped_plan plan({{"reg.repair_rename", {0, true}}});
                      (void)records(tmp.path());
                      return 0;
                  }),
                  fault::k_crash_exit_code);
        auto mine = records(tmp.path());
        ASSERT_EQ(mine.size(), 1u);
        EXPECT_EQ(mine[0].originalSha256, old_digest);
        check_bystander(tmp.path());
    }
}

// Two updates of one document, each cut at any of its steps (or run to the end), one after the other:
// the store is never left in a state that blocks a later operation, and the record is never lost.
TEST(CrashSafety, TwoCrashesInARowOnOneDocumentLeaveTheStoreUsable) {
    const std::string third_digest(64, 'c');
    std::vector<std::string> first_cuts = point_names(record_replace());
    first_cuts.push_back("");  // completed
    std::vector<std::string> second_cuts = first_cuts;
    // The second update's own repair of what the first left.
    second_cuts.push_back("reg.repair_rename");
    second_cuts.push_back("reg.repair_remove");
    for (const auto& first : first_cuts) {
        for (const auto& second : second_cuts) {
            SCOPED_TRACE("first cut at '" + first + "', second at '" + second + "'");
            test::temp_dir tmp;
            const fs::path base = tmp.path();
            record_replace().setup(base);
            const std::string id = records(base).at(0).documentId;
            auto cut = [&](const std::string& point, const std::string& digest) {
                return test::run_in_child([&] {
                    fault::scoped_plan plan(point.empty() ? std::map<std::string, fault::action, std::less<>>{}
                                                          : std::map<std::string, fault::action, std::less<>>{{point, {0, true}}});
                    return register_doc(base, digest) == "ok" ? 0 : 1;
                });
            };
            const int first_status = cut(first, new_digest);
            ASSERT_EQ(first_status, first.empty() ? 0 : fault::k_crash_exit_code);
            const int second_status = cut(second, third_digest);
            // A repair step is reached only when the first cut left something to repair.
            ASSERT_TRUE(second_status == fault::k_crash_exit_code || (second_status == 0 && (second.empty() || second.starts_with("reg.repair_"))))
                << second_status;

            // Every later operation works: the reads, the first binding of another source, the
            // update itself; one record under its one id, holding one of the three versions.
            auto mine = records(base);
            ASSERT_EQ(mine.size(), 1u);
            EXPECT_EQ(mine[0].documentId, id);
            EXPECT_TRUE(mine[0].originalSha256 == old_digest || mine[0].originalSha256 == new_digest ||
                        mine[0].originalSha256 == third_digest)
                << mine[0].originalSha256;
            check_bystander(base);
            fs::create_directories(folder_of(base));
            auto bound = knowledge_registry::bind_knowledge_source_folder(root_of(base), "k-3", folder_of(base));
            EXPECT_TRUE(bound.ok()) << bound.message();
            EXPECT_EQ(register_doc(base, third_digest), "ok");
            auto after = records(base);
            ASSERT_EQ(after.size(), 1u);
            EXPECT_EQ(after[0].documentId, id);
            EXPECT_EQ(after[0].originalSha256, third_digest);
            for (const auto& n : names_in(knowledge_registry::registry_directory(root_of(base))))
                EXPECT_FALSE(n.starts_with(".backup-")) << n;
        }
    }
}

// The same two cuts as the previous version of the store left them: it kept the backup of an update
// stopped before removing it, so a second update stopped between its renames left two backups and no
// record. The next operation gives back the version written last and removes the older one.
TEST(CrashSafety, TwoBackupsLeftByEarlierVersionsAreMendedByTheNextOperation) {
    test::temp_dir tmp;
    const fs::path base = tmp.path();
    record_replace().setup(base);
    const fs::path dir = knowledge_registry::registry_directory(root_of(base));
    const std::string id = records(base).at(0).documentId;
    const fs::path record = dir / (id + ".json");
    // Wait until the file system's clock has moved past the first version's write, so the two
    // versions carry different modification times (as two updates of a real store do).
    struct ::stat first_st {};
    ASSERT_EQ(::lstat(record.c_str(), &first_st), 0);
    const fs::path probe = base / "clock-probe";
    bool later = false;
    for (int i = 0; i < 100'000 && !later; ++i) {
        write_file(probe, "x");
        struct ::stat probe_st {};
        ASSERT_EQ(::lstat(probe.c_str(), &probe_st), 0);
        later = std::tuple(probe_st.st_mtim.tv_sec, probe_st.st_mtim.tv_nsec) >
                std::tuple(first_st.st_mtim.tv_sec, first_st.st_mtim.tv_nsec);
    }
    ASSERT_TRUE(later);
    // First update: stopped after the new record is in place, before the old backup is removed.
    ASSERT_EQ(test::run_in_child([&] {
                  fault::scoped_plan plan({{"reg.remove_backup", {0, true}}});
                  (void)register_doc(base, new_digest);
                  return 0;
              }),
              fault::k_crash_exit_code);
    // Second update by the earlier version: the record set aside, the staging file written, stopped.
    ASSERT_EQ(::rename(record.c_str(), (dir / ".backup-2f8fad5b-d9cb-469f-a165-70867728950e.bak").c_str()), 0);
    write_file(dir / ".tmp-3f8fad5b-d9cb-469f-a165-70867728950e.part", "never renamed");
    std::size_t backups = 0;
    for (const auto& n : names_in(dir)) backups += n.starts_with(".backup-") ? 1 : 0;
    ASSERT_EQ(backups, 2u);

    auto mine = records(base);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].documentId, id);
    EXPECT_EQ(mine[0].originalSha256, new_digest);
    for (const auto& n : names_in(dir)) EXPECT_FALSE(n.starts_with(".backup-")) << n;
    check_bystander(base);
    EXPECT_EQ(register_doc(base, old_digest), "ok");
    EXPECT_EQ(records(base).at(0).originalSha256, old_digest);
}

}  // namespace
}  // namespace velt
