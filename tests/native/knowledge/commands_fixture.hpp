/*
 * Builds the host from lambdas over the fixture's own scope and data path, so the folders granted
 * through grant() decide what the commands may reach.
 */
#pragma once
// A knowledge host over a temporary data directory and a real file-system scope, and DOCX files
// written into a folder that the test may grant.

#include <filesystem>
#include <string>

#include "knowledge/commands.hpp"
#include "shell/plugins/fs_scope.hpp"
#include "support/docx_builder.hpp"
#include "support/store_fixture.hpp"

namespace velt::test {

inline std::string simple_docx(std::string_view text) {
    return docx_builder::docx(docx_builder::document_xml(docx_builder::paragraph(text)));
}

struct knowledge_fixture {
    temp_dir temp;
    shell::plugins::fs_scope scope;
    // data and folder are derived from temp, which is declared above them and so is initialised
    // first.
    fs::path data = temp.path() / "data";
    fs::path folder = temp.path() / "Documenti";
    knowledge_commands::knowledge_host host{
        [this](const std::string& p) { return scope.allows(p); },
        [this](const std::string& p) { return scope.allows_as_spelt(p); },
        [this]() -> result<fs::path> { return data; },
        {}};

    // Only folder is created; data stays absent until a command creates the store in it.
    knowledge_fixture() { fs::create_directories(folder); }
    fs::path root() const { return data / "knowledge-cache"; }
    void grant(const fs::path& dir, bool recursive = true) {
        auto granted = scope.grant(dir.string(), recursive ? shell::plugins::grant_kind::recursive
                                                           : shell::plugins::grant_kind::flat);
        // ASSERT inside a void helper returns from grant only, so the test itself goes on after a
        // failed grant.
        ASSERT_TRUE(granted.ok()) << granted.message();
    }
    fs::path put_docx(const std::string& name, std::string_view text) {
        fs::path p = folder / name;
        write_file(p, simple_docx(text));
        return p;
    }
};

}  // namespace velt::test
