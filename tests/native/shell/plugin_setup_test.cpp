// The plugins' shared state and set-up: dropped files and folders join the file scope.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/plugin_setup.hpp"
#include "support/temp_dir.hpp"
#include "test_app.hpp"

namespace velt {
namespace {

TEST(Startup, DroppedFilesAndFoldersJoinTheFileScope) {
    namespace fs = std::filesystem;
    test::temp_dir temp;
    const fs::path& dir = temp.path();
    fs::create_directories(dir / "cartella" / "sotto");
    std::ofstream(dir / "nota.txt") << "x";
    std::ofstream(dir / "altro.txt") << "y";
    // The app is built with only the fs setup, and that setup's scope is the one file_scope
    // returns.
    auto& app = shell::testing::make_app(false, {{"fs", shell::setup_fs}});
    auto& scope = shell::file_scope(app);
    EXPECT_FALSE(scope.allows((dir / "nota.txt").string()));
    // A folder grants everything below it, a file grants only itself, and a path that does not
    // exist grants nothing.
    app.on_files_dropped({(dir / "cartella").string(), (dir / "nota.txt").string(), (dir / "sparito").string()});
    EXPECT_TRUE(scope.allows((dir / "cartella" / "sotto").string()));
    EXPECT_TRUE(scope.allows((dir / "nota.txt").string()));
    EXPECT_FALSE(scope.allows((dir / "altro.txt").string()));
    EXPECT_FALSE(scope.allows((dir / "sparito").string()));
}

}  // namespace
}  // namespace velt
