// The catalogue entry, the record for the page, the file hash and the check before the server
// starts, over a table of model-file states.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "model/download.hpp"
#include "model_fixture.hpp"
#include "model/manager.hpp"
#include "support/sha256.hpp"

namespace velt::model_manager {
namespace {

using namespace testing;

// Checks the catalogue functions against prepared model directories: get_managed_models lists the
// one entry with presence, integrity and size on disk, and verified_model_path gives the model
// path only when its hash matches the entry. A table of catalogue_case values pairs a prepare step
// with both expected outcomes; each case runs in a fresh temp_dir so states never carry over.
// Further tests cover an unreadable file, an unresolved data directory, the JSON record layout,
// the built-in entry's paths, calculate_sha256, and the insufficient-space text. k_intact is
// 307207 bytes and is the content the entries' digest is made from.
const std::string k_intact = make_body(300 * 1024 + 7, 3);

struct catalogue_case {
    std::string name;
    // local is the temp directory's root, models the directory inside it, and model the entry's
    // file path in models.
    std::function<void(const fs::path& local, const fs::path& models, const fs::path& model)> prepare;
    // Expected listing: an error text, or the state fields.
    std::string list_error;
    bool present = false;
    bool installed = false;
    std::optional<std::uint64_t> bytes;
    // Expected check before the start: an error text, or empty for "returns the model path".
    std::string verify_error;
};

std::vector<catalogue_case> catalogue_cases() {
    // Shared by the cases that need only the models directory to exist before writing their own
    // file.
    auto make_models = [](const fs::path&, const fs::path& models, const fs::path&) {
        fs::create_directories(models);
    };
    // Absence is no error: a missing directory, a directory at the model path, or only a .part
    // file all list as not present. A present file with the wrong hash lists present but not
    // installed, with its size (21 for the text below). Only a non-directory models path or a link
    // loop fails the listing, with its prefix.
    return {
        {"NoModelsDirectory", [](auto&, auto&, auto&) {}, "", false, false, std::nullopt,
         "Modello non installato"},
        {"DirectoryAtTheModelPath",
         [](auto&, const fs::path&, const fs::path& model) { fs::create_directories(model); }, "", false, false,
         std::nullopt, "Modello non installato"},
        {"EmptyFile",
         [=](auto& l, auto& d, const fs::path& model) { make_models(l, d, model); write_file(model, ""); }, "",
         true, false, 0, "Modello GGUF non valido: checksum errato"},
        {"OtherContent",
         [=](auto& l, auto& d, const fs::path& model) {
             make_models(l, d, model);
             write_file(model, "GGUF but not this one");
         },
         "", true, false, 21, "Modello GGUF non valido: checksum errato"},
        {"IntactFile",
         [=](auto& l, auto& d, const fs::path& model) { make_models(l, d, model); write_file(model, k_intact); },
         "", true, true, k_intact.size(), ""},
        {"SymbolicLinkToAnIntactFile",
         [=](const fs::path& local, auto& d, const fs::path& model) {
             make_models(local, d, model);
             // The target lives outside models, so the listing and the check must follow the link
             // to hash and size it.
             write_file(local / "elsewhere.gguf", k_intact);
             fs::create_symlink(local / "elsewhere.gguf", model);
         },
         "", true, true, k_intact.size(), ""},
        {"LeftoverPartialFileOnly",
         [=](auto& l, auto& d, const fs::path& model) {
             make_models(l, d, model);
             // Only the .part sibling exists, holding intact bytes, and it does not count as the
             // model.
             write_file(model.string() + ".part", k_intact);
         },
         "", false, false, std::nullopt, "Modello non installato"},
        {"ModelsIsARegularFile",
         [](auto&, const fs::path& models, auto&) { write_file(models, "not a directory"); },
         "Impossibile leggere il modello locale: Not a directory (os error 20)", false, false, std::nullopt,
         "Modello non installato"},
        {"SymbolicLinkLoop",
         [=](auto& l, auto& d, const fs::path& model) {
             make_models(l, d, model);
             // A link that points at itself gives ELOOP when resolved.
             fs::create_symlink(model, model);
         },
         "Impossibile leggere il modello locale: Too many levels of symbolic links (os error 40)", false, false,
         std::nullopt, "Modello non installato"},
    };
}

TEST(ModelCatalogue, ListingAndCheckFollowTheStateOfTheModelFile) {
    for (const auto& c : catalogue_cases()) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        // The digest is that of k_intact, so only IntactFile and the link case can verify.
        const auto entry = test_entry("https://127.0.0.1:9/test-model.gguf", sha256::hex_of(k_intact));
        const fs::path models = dir.path() / "models";
        const fs::path model = models / entry.file_name;
        c.prepare(dir.path(), models, model);
        // Recorded after prepare, so the check below shows that the listing created no directory.
        const bool models_existed = fs::exists(models);

        auto listed = get_managed_models(entry, models);
        if (!c.list_error.empty()) {
            ASSERT_FALSE(listed.ok());
            EXPECT_EQ(listed.message(), c.list_error);
        } else {
            ASSERT_TRUE(listed.ok()) << listed.message();
            ASSERT_EQ(listed->size(), 1u);
            const managed_model& m = listed->front();
            EXPECT_EQ(m.file_present, c.present);
            EXPECT_EQ(m.installed, c.installed);
            EXPECT_EQ(m.bytes_on_disk, c.bytes);
            EXPECT_EQ(m.id, "test-model-1");
        }
        EXPECT_EQ(fs::exists(models), models_existed) << "the listing must create nothing";

        auto verified = verified_model_path(entry, models);
        if (!c.verify_error.empty()) {
            ASSERT_FALSE(verified.ok());
            EXPECT_EQ(verified.message(), c.verify_error);
        } else {
            ASSERT_TRUE(verified.ok()) << verified.message();
            EXPECT_EQ(*verified, model);  // the link's own path, not its target
        }
    }
}

// Unlike the table's listing failures, a permission error reaches both calls without the
// "Impossibile leggere" prefix.
TEST(ModelCatalogue, AnUnreadableModelFileGivesTheBareOpenErrorToBoth) {
    temp_dir dir;
    const auto entry = test_entry("https://127.0.0.1:9/test-model.gguf", sha256::hex_of(k_intact));
    const fs::path models = dir.path() / "models";
    fs::create_directories(models);
    write_file(models / entry.file_name, k_intact);
    fs::permissions(models / entry.file_name, fs::perms::none);

    file_modes_apply modes;  // as root, modes are ignored unless the override capabilities are dropped
    ASSERT_TRUE(modes.ok());
    auto listed = get_managed_models(entry, models);
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.message(), "Permission denied (os error 13)");
    auto verified = verified_model_path(entry, models);
    ASSERT_FALSE(verified.ok());
    EXPECT_EQ(verified.message(), "Permission denied (os error 13)");
}

TEST(ModelCatalogue, AFailureToResolveTheDataDirectoryIsPassedOn) {
    const auto entry = test_entry("https://127.0.0.1:9/x", std::string(64, '0'));
    result<fs::path> unresolved = fail("no home directory");
    // The failed result is carried through models_directory to both callers unchanged.
    auto models = models_directory(unresolved);
    ASSERT_FALSE(models.ok());
    EXPECT_EQ(get_managed_models(entry, models).message(), "no home directory");
    EXPECT_EQ(verified_model_path(entry, models).message(), "no home directory");
    // A resolved data directory only gets "models" appended.
    EXPECT_EQ(models_directory(fs::path("/data")).value(), fs::path("/data/models"));
}

TEST(ModelCatalogue, RecordJsonIsCompactWithEveryKeyInOrder) {
    const auto entry = test_entry("https://127.0.0.1:9/test-model.gguf", std::string(64, 'a'));
    // Fields in declaration order: id, name, file name, URL, digest, then present, installed and
    // bytes.
    managed_model absent{entry.id, entry.name, entry.file_name, entry.download_url,
                        entry.expected_sha256, false, false, std::nullopt};
    managed_model present = absent;
    present.file_present = present.installed = true;
    // A size past 32 bits must come out as a plain integer in the JSON.
    present.bytes_on_disk = 3000000000ull;
    const std::string prefix =
        R"({"id":"test-model-1","name":"Test Model 1","fileName":"test-model.gguf",)"
        R"("downloadUrl":"https://127.0.0.1:9/test-model.gguf","expectedSha256":")" + std::string(64, 'a') + "\",";
    // The listing serialises as an array of records, and an absent size becomes null.
    EXPECT_EQ(json::to_compact(to_json(std::vector<managed_model>{absent})),
              "[" + prefix + R"("filePresent":false,"installed":false,"bytesOnDisk":null}])");
    EXPECT_EQ(json::to_compact(to_json(present)),
              prefix + R"("filePresent":true,"installed":true,"bytesOnDisk":3000000000})");
}

TEST(ModelCatalogue, TheBuiltInEntry) {
    const auto& entry = builtin_catalogue_entry();
    EXPECT_EQ(entry.id, "qwen3-4b-instruct-2507");
    EXPECT_EQ(entry.name, "Qwen3 4B Instruct 2507");
    EXPECT_EQ(entry.file_name, "Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf");
    EXPECT_EQ(entry.download_url.rfind("https://", 0), 0u);
    // The URL must end with the file name itself.
    EXPECT_EQ(entry.download_url.substr(entry.download_url.size() - entry.file_name.size()), entry.file_name);
    EXPECT_EQ(entry.expected_sha256.size(), 64u);
    const fs::path models("/d/models");
    // model_path joins the models directory with the file name, and partial_path adds ".part".
    EXPECT_EQ(model_path(models, entry), "/d/models/Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf");
    EXPECT_EQ(partial_path(models, entry), "/d/models/Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf.part");
}

TEST(FileSha256, HashesExactlyTheBytesRead) {
    temp_dir dir;
    const std::pair<std::string, std::string> known[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    // Each write replaces the file, so every hash covers only that pair's bytes.
    for (const auto& [bytes, digest] : known) {
        write_file(dir.path() / "f", bytes);
        EXPECT_EQ(calculate_sha256(dir.path() / "f").value(), digest);
    }
    // Longer than two buffers and not a multiple of one: a last short read must hash only its bytes.
    write_file(dir.path() / "f", k_intact);
    // The expected value is hashed from the same bytes in memory.
    EXPECT_EQ(calculate_sha256(dir.path() / "f").value(), sha256::hex_of(k_intact));
}

TEST(FileSha256, FailsWithTheIoErrorText) {
    temp_dir dir;
    // The OS text and code are passed on, for ENOENT and for opening a directory.
    EXPECT_EQ(calculate_sha256(dir.path() / "missing").message(), "No such file or directory (os error 2)");
    EXPECT_EQ(calculate_sha256(dir.path()).message(), "Is a directory (os error 21)");
}

TEST(ModelMessages, InsufficientSpaceUsesTwoDecimalsAndAPoint) {
    // Both sides are rounded to two decimals, so one byte short still reads 3.29.
    EXPECT_EQ(insufficient_space_text(k_free_space_threshold - 1),
              "Spazio insufficiente: disponibili 3.29 GiB, richiesti almeno 3.29 GiB");
    // 1.5 GiB prints as 1.50, with a point as the separator.
    EXPECT_EQ(insufficient_space_text(k_gib + k_gib / 2),
              "Spazio insufficiente: disponibili 1.50 GiB, richiesti almeno 3.29 GiB");
    // Zero free space still prints two decimals.
    EXPECT_EQ(insufficient_space_text(0), "Spazio insufficiente: disponibili 0.00 GiB, richiesti almeno 3.29 GiB");
}

}  // namespace
}  // namespace velt::model_manager
