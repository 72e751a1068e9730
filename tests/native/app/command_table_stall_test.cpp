// A DOCX whose read stalls (a network share that stopped answering) holds only its own import: in
// the headless application (real dispatcher, task pool and inbox) the calls about other, local
// files, a long message and the inline calls are answered while that import waits, and the import
// itself is answered once its read goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/plugin_setup.hpp"
#include "shell/plugins/fs_scope.hpp"
#include "shell/tasks.hpp"
#include "support/docx_builder.hpp"
#include "support/fault.hpp"
#include "support/store_fixture.hpp"
#include "native/shell/test_app.hpp"

namespace velt::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::reply_log;

// The per-user directories of the application under a temporary home, set before it is built.
struct temporary_home {
    test::temp_dir temp;
    temporary_home() {
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            ::setenv(name, (temp.path() / name).c_str(), 1);
    }
};

std::string docx_with(std::string_view text) {
    return docx_builder::docx(docx_builder::document_xml(docx_builder::paragraph(text)));
}

std::string message(const std::string& cmd, const json::value& args) {
    json::value call = json::value::object();
    call["cmd"] = cmd;
    call["args"] = args;
    return json::to_compact(call);
}

json::value args_of(std::initializer_list<std::pair<const char*, std::string>> pairs) {
    json::value out = json::value::object();
    for (const auto& [key, value] : pairs) out[key] = value;
    return out;
}

// Pumps the app's queue until `done` holds or a generous bound passed.
bool pump_until(application& app, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < end) app.main().pump(10ms);
    return done();
}

// Every read of a DOCX waits at the store's read point until released; `reached` counts the
// reads that arrived there.
struct stalled_reads {
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::atomic<int> reached{0};
    bool released = false;
    fault::scoped_plan plan{{{"import.read_docx", fault::action{.run = [this] {
                                  ++reached;
                                  gate.wait();
                              }}}}};
    void release() {
        if (!released) open.set_value();
        released = true;
    }
    ~stalled_reads() { release(); }
};

class StalledShare : public ::testing::Test {
protected:
    temporary_home home;
    application& app = testing::make_app(false, {{"fs", setup_fs}});
    fs::path share = home.temp.path() / "share";
    fs::path local = home.temp.path() / "local";
    reply_log log;

    void SetUp() override {
        test::write_file(share / "remote.docx", docx_with("sulla condivisione"));
        test::write_file(local / "a.docx", docx_with("sul disco"));
        test::write_file(local / "notes.txt", "appunti");
        for (const auto& folder : {share, local})
            ASSERT_TRUE(file_scope(app).grant(folder.string(), plugins::grant_kind::recursive).ok());
        for (const auto& [source, folder] : {std::pair("remote", share), std::pair("local", local)}) {
            auto bound = testing::call(app, "bind_knowledge_source_folder",
                                       args_of({{"sourceId", source}, {"folderPath", folder.string()}}));
            ASSERT_TRUE(bound.ok) << bound.error;
        }
        auto imported = testing::call(app, "import_docx_for_knowledge",
                                      args_of({{"path", (local / "a.docx").string()}, {"sourceId", "local"}}));
        ASSERT_TRUE(imported.ok) << imported.error;
    }

    void send(const std::string& tag, const std::string& text) {
        handle_bridge_message(app, text, true, reply_channel(app.main(), log.sink(tag)));
    }

    // The lines of the answers whose tag starts with `tag`.
    std::vector<std::string> answers(std::string_view tag) const {
        std::vector<std::string> out;
        for (const auto& line : log.lines)
            if (line.starts_with(tag)) out.push_back(line);
        return out;
    }

    void send_local_calls(std::size_t listings) {
        for (std::size_t i = 0; i < listings; ++i)
            send("list", message("list_registered_docx_for_knowledge",
                                 args_of({{"sourceId", "local"}, {"folderPath", local.string()}})));
        send("read", message("plugin:fs|read_text_file", args_of({{"path", (local / "notes.txt").string()}})));
        // Over the length the main thread parses itself; extra keys are ignored.
        send("long", message("get_system_diagnostics", args_of({{"pad", std::string(80'000, 'x')}})));
        send("inline", message("get_system_diagnostics", json::value::object()));
    }
};

TEST_F(StalledShare, LocalCallsAreAnsweredWhileAnImportWaitsForItsRead) {
    stalled_reads stall;
    send("import", message("import_docx_for_knowledge",
                           args_of({{"path", (share / "remote.docx").string()}, {"sourceId", "remote"}})));
    ASSERT_TRUE(pump_until(app, [&] { return stall.reached == 1; }));

    // More listings than the pool has workers: none of them may wait for the stalled import.
    const std::size_t listings = default_task_workers() + 1;
    send_local_calls(listings);
    const std::size_t expected = listings + 3;
    EXPECT_TRUE(pump_until(app, [&] { return log.lines.size() == expected; }))
        << log.lines.size() << " of " << expected << " answered before the stall is released";
    EXPECT_TRUE(answers("import").empty());
    const auto lists = answers("list");
    ASSERT_EQ(lists.size(), listings);
    for (const auto& line : lists) EXPECT_TRUE(line.starts_with("list ok [{\"schemaVersion\":1,")) << line;
    EXPECT_EQ(answers("read"), std::vector<std::string>{"read ok \"YXBwdW50aQ==\""});
    for (const char* tag : {"long", "inline"}) {
        ASSERT_EQ(answers(tag).size(), 1u) << tag;
        EXPECT_TRUE(answers(tag)[0].starts_with(std::string(tag) + " ok {\"totalMemory\":")) << answers(tag)[0];
    }

    stall.release();
    ASSERT_TRUE(pump_until(app, [&] { return answers("import").size() == 1; }));
    EXPECT_TRUE(answers("import")[0].starts_with("import ok {\"text\":\"sulla condivisione\",")) << answers("import")[0];
    ASSERT_TRUE(app.tasks().wait_idle(60s));
}

// Even with every worker of the pool waiting on a stalled read, a long message is parsed and it
// and the inline call behind it are answered.
TEST_F(StalledShare, ALongMessageAndAnInlineCallAreAnsweredWhileEveryWorkerWaitsOnARead) {
    stalled_reads stall;
    const std::size_t imports = default_task_workers();
    for (std::size_t i = 0; i < imports; ++i) {
        const fs::path docx = share / ("remote-" + std::to_string(i) + ".docx");
        test::write_file(docx, docx_with("documento " + std::to_string(i)));
        send("import", message("import_docx_for_knowledge", args_of({{"path", docx.string()}, {"sourceId", "remote"}})));
    }
    ASSERT_TRUE(pump_until(app, [&] { return stall.reached == static_cast<int>(imports); }));

    send("long", message("get_system_diagnostics", args_of({{"pad", std::string(80'000, 'x')}})));
    send("inline", message("get_system_diagnostics", json::value::object()));
    EXPECT_TRUE(pump_until(app, [&] { return answers("long").size() == 1 && answers("inline").size() == 1; }))
        << "answered before the stall is released: " << log.lines.size();
    EXPECT_TRUE(answers("import").empty());

    stall.release();
    ASSERT_TRUE(pump_until(app, [&] { return answers("import").size() == imports; }));
    for (const auto& line : answers("import")) EXPECT_TRUE(line.starts_with("import ok {")) << line;
    ASSERT_TRUE(app.tasks().wait_idle(60s));
}

}  // namespace
}  // namespace velt::shell
