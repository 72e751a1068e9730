// The command table and its dispatcher.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "native/shell/test_app.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/profile_lock.hpp"
#include "support/temp_dir.hpp"

namespace velt::commands {
namespace {

using shell::testing::call;
using shell::testing::make_app;
using shell::testing::recorder;

// The table's order carries no meaning: the names are compared as a set, each listed once.
const std::multiset<std::string> k_names{
    "import_docx_for_knowledge",  "list_registered_docx_for_knowledge", "recover_registered_docx_for_knowledge",
    "bind_knowledge_source_folder", "get_system_diagnostics",         "wait_managed_runtime_ready",
    "start_managed_runtime",      "get_managed_runtime_status",         "stop_managed_runtime",
    "install_managed_model",      "get_managed_models",                 "cancel_managed_model"};

// Comparing as multisets makes the order of the table irrelevant, while a name that the table
// listed twice would still make the two sets differ.
TEST(Dispatcher, RecognisesExactlyTheseNames) {
    std::multiset<std::string> listed;
    // A multiset keeps duplicates, so each table entry adds one element; the emplace never merges
    // two entries with the same name.
    for (const auto& c : commands::table()) listed.emplace(c.name);
    EXPECT_EQ(listed, k_names);
}

// Near misses must not match: a leading or trailing space, other letter cases, a prefix, an
// extension, the empty name and a plugin-style name are all left to the shell.
TEST(Dispatcher, OtherNamesAreNotHandledAndTheShellRejectsThem) {
    auto& app = make_app();
    for (std::string name : {"get_system_diagnostics ", " get_system_diagnostics", "Get_system_diagnostics",
                             "GET_SYSTEM_DIAGNOSTICS", "get_system", "get_system_diagnosticsx", "", "plugins:x"}) {
        SCOPED_TRACE(name);
        recorder r;
        // The fields are the command name, an empty argument object, the recorder's reply channel
        // and an empty array.
        shell::command_call c{name, json::value::object(), r.channel(app), json::value::array()};
        // A false return means the dispatcher did not claim the name, so the shell's own lookup
        // takes over.
        EXPECT_FALSE(dispatch_command(app, c));
        EXPECT_FALSE(c.reply.answered());  // released without a reply: the shell answers
        // The full shell path embeds the name exactly as sent, so the empty name gives "Command
        // not found" with two spaces.
        auto answer = call(app, name, json::value::object());
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error, "Command " + name + " not found");
    }
}

// Commands answered on the calling thread must reply before dispatch_command returns and must
// start no background task.
TEST(Dispatcher, InlineCommandsAnswerBeforeDispatchReturns) {
    auto& app = make_app();
    for (std::string name : {"get_system_diagnostics", "get_managed_runtime_status", "stop_managed_runtime"}) {
        SCOPED_TRACE(name);
        recorder r;
        shell::command_call c{name, json::value::object(), r.channel(app), json::value::array()};
        EXPECT_TRUE(dispatch_command(app, c));
        ASSERT_EQ(r.answers.size(), 1u);
        // No live task shows that the answer did not come from a task that happens to finish
        // quickly.
        EXPECT_EQ(app.tasks().live(), 0u);
    }
    // cancel_managed_model needs a modelId, so it cannot share the loop's empty arguments; it is
    // checked on its own with {"modelId":"m"}.
    recorder r;
    shell::command_call c{"cancel_managed_model", json::value{{"modelId", "m"}}, r.channel(app), json::value::array()};
    EXPECT_TRUE(dispatch_command(app, c));
    EXPECT_EQ(r.answers.size(), 1u);
}

TEST(Dispatcher, SystemDiagnosticsReplyHasTheFourKeysInOrder) {
    auto& app = make_app();
    auto answer = call(app, "get_system_diagnostics", json::value::object());
    ASSERT_TRUE(answer.ok) << answer.error;
    std::vector<std::string> keys;
    // The keys are collected in iteration order, so the reply object must keep the order in which
    // its keys were inserted, and a reordering fails the test.
    for (auto it = answer.value.begin(); it != answer.value.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"totalMemory", "availableMemory", "cpuModel", "cpuCount"}));
    // Memory is checked only for being an unsigned number, since its value depends on the machine.
    EXPECT_TRUE(answer.value["totalMemory"].is_number_unsigned());
    EXPECT_GT(answer.value["cpuCount"].get<std::uint64_t>(), 0u);
}

// Each of these commands hands its reply to a task, so dispatch returns true with nothing yet
// recorded, and exactly one answer arrives later.
TEST(Dispatcher, TaskCommandsReturnAtOnceAndAnswerOnceFromTheirTask) {
    auto& app = make_app();
    // Each command gets the smallest argument set that passes validation, so the body runs instead
    // of failing on its arguments.
    const std::vector<std::pair<std::string, json::value>> tasks{
        {"import_docx_for_knowledge", {{"path", "/a.docx"}, {"sourceId", "s"}}},
        {"list_registered_docx_for_knowledge", {{"sourceId", "s"}, {"folderPath", "/f"}}},
        {"recover_registered_docx_for_knowledge", {{"sourceId", "s"}, {"folderPath", "/f"}}},
        {"bind_knowledge_source_folder", {{"sourceId", "s"}, {"folderPath", "/f"}}},
        {"wait_managed_runtime_ready", json::value::object()},
        {"start_managed_runtime", json::value::object()},
        {"install_managed_model", {{"modelId", "m"}}},
        {"get_managed_models", json::value::object()},
    };
    for (const auto& [name, args] : tasks) {
        SCOPED_TRACE(name);
        recorder r;
        shell::command_call c{name, args, r.channel(app), json::value::array()};
        EXPECT_TRUE(dispatch_command(app, c));
        EXPECT_TRUE(c.reply.answered());  // moved into the task
        EXPECT_TRUE(r.answers.empty());   // a task's answer only arrives through the main queue
        // A null pointer means no answer arrived while waiting, and the assertion stops this case
        // before the pointer is used.
        const auto* answer = r.wait(app);
        ASSERT_NE(answer, nullptr);
        // Waiting for every task to finish and then draining the main queue lets any late second
        // answer arrive, so the count below catches a double reply.
        EXPECT_TRUE(app.tasks().wait_idle(std::chrono::seconds(60)));
        app.main().drain();
        ASSERT_EQ(r.answers.size(), 1u);
        // The knowledge bodies ran: nothing is granted in this app, so each refuses its path.
        if (name == "import_docx_for_knowledge") {
            // The import checks the document path and the other knowledge commands check the
            // folder; the runtime and model commands are checked only for replying once.
            EXPECT_EQ(answer->error, "Documento fuori dalle cartelle autorizzate");
        } else if (name.find("knowledge") != std::string::npos) {
            EXPECT_EQ(answer->error, "Cartella Knowledge non autorizzata");
        }
    }
}

// The args field is JSON text parsed in each case, and error holds the full expected message, or
// only its tail where a test adds a common prefix.
struct arg_case {
    const char* name;
    const char* args;
    const char* error;
};

// An error names the first offending key in the table's order, then gives either "command NAME
// missing required key KEY" or "invalid type: <kind>, expected a string".
TEST(Dispatcher, ArgumentsAreReadInTableOrderAndTheFirstBadOneRejects) {
    auto& app = make_app();
    // With {"path":5,"sourceId":7} only path is reported, because it comes first. Key lookup is
    // case-sensitive, so "modelid" counts as missing modelId.
    const arg_case cases[] = {
        {"install_managed_model", "{}",
         "invalid args `modelId` for command `install_managed_model`: command install_managed_model missing required "
         "key modelId"},
        {"import_docx_for_knowledge", "{}",
         "invalid args `path` for command `import_docx_for_knowledge`: command import_docx_for_knowledge missing "
         "required key path"},
        {"import_docx_for_knowledge", R"({"sourceId":"s"})",
         "invalid args `path` for command `import_docx_for_knowledge`: command import_docx_for_knowledge missing "
         "required key path"},
        {"import_docx_for_knowledge", R"({"path":"/a.docx"})",
         "invalid args `sourceId` for command `import_docx_for_knowledge`: command import_docx_for_knowledge missing "
         "required key sourceId"},
        {"import_docx_for_knowledge", R"({"path":5,"sourceId":7})",
         "invalid args `path` for command `import_docx_for_knowledge`: invalid type: integer `5`, expected a string"},
        {"bind_knowledge_source_folder", R"({"sourceId":"s","folderPath":-3})",
         "invalid args `folderPath` for command `bind_knowledge_source_folder`: invalid type: integer `-3`, expected a "
         "string"},
        {"list_registered_docx_for_knowledge", R"({"sourceId":true})",
         "invalid args `sourceId` for command `list_registered_docx_for_knowledge`: invalid type: boolean `true`, "
         "expected a string"},
        {"recover_registered_docx_for_knowledge", R"({"sourceId":1.5})",
         "invalid args `sourceId` for command `recover_registered_docx_for_knowledge`: invalid type: floating point "
         "`1.5`, expected a string"},
        {"cancel_managed_model", R"({"modelId":null})",
         "invalid args `modelId` for command `cancel_managed_model`: invalid type: null, expected a string"},
        {"cancel_managed_model", R"({"modelId":["m"]})",
         "invalid args `modelId` for command `cancel_managed_model`: invalid type: sequence, expected a string"},
        {"install_managed_model", R"({"modelId":{"id":"m"}})",
         "invalid args `modelId` for command `install_managed_model`: invalid type: map, expected a string"},
        {"install_managed_model", R"({"modelid":"m"})",
         "invalid args `modelId` for command `install_managed_model`: command install_managed_model missing required "
         "key modelId"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args);
        // The parsed arguments go through the whole shell call, so the error text checked is the
        // one the caller receives.
        auto answer = call(app, c.name, json::value::parse(c.args));
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error, c.error);
    }
}

// The recovery's one optional key: absent or null it is false; a boolean is taken as it is; any
// other value is refused in the table's words, after the required keys.
TEST(Dispatcher, TheRecoveryOptionIsABooleanReadAfterTheRequiredKeys) {
    auto& app = make_app();
    // Every option error shares this prefix, and each case below supplies only the description of
    // the value's kind.
    const std::string frame =
        "invalid args `missingTextsOnly` for command `recover_registered_docx_for_knowledge`: invalid type: ";
    // A string value is shown quoted with its inner quotes escaped: the JSON string a"b is
    // reported as string "a\"b".
    const arg_case cases[] = {
        {"recover_registered_docx_for_knowledge", R"({"sourceId":"s","folderPath":"/f","missingTextsOnly":"true"})",
         "string \"true\", expected a boolean"},
        {"recover_registered_docx_for_knowledge", R"({"sourceId":"s","folderPath":"/f","missingTextsOnly":"a\"b"})",
         "string \"a\\\"b\", expected a boolean"},
        {"recover_registered_docx_for_knowledge", R"({"sourceId":"s","folderPath":"/f","missingTextsOnly":1})",
         "integer `1`, expected a boolean"},
        {"recover_registered_docx_for_knowledge", R"({"sourceId":"s","folderPath":"/f","missingTextsOnly":0.5})",
         "floating point `0.5`, expected a boolean"},
        {"recover_registered_docx_for_knowledge", R"({"sourceId":"s","folderPath":"/f","missingTextsOnly":[true]})",
         "sequence, expected a boolean"},
        {"recover_registered_docx_for_knowledge", R"({"sourceId":"s","folderPath":"/f","missingTextsOnly":{}})",
         "map, expected a boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto answer = call(app, c.name, json::value::parse(c.args));
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error, frame + c.error);
    }
    // A missing required key is reported first, whatever the option holds.
    auto first = call(app, "recover_registered_docx_for_knowledge", json::value::parse(R"({"sourceId":"s","missingTextsOnly":5})"));
    EXPECT_EQ(first.error,
              "invalid args `folderPath` for command `recover_registered_docx_for_knowledge`: command "
              "recover_registered_docx_for_knowledge missing required key folderPath");
    // Accepted values reach the body, which refuses the folder nothing granted.
    for (const char* accepted : {R"({"sourceId":"s","folderPath":"/f"})",
                                 R"({"sourceId":"s","folderPath":"/f","missingTextsOnly":true})",
                                 R"({"sourceId":"s","folderPath":"/f","missingTextsOnly":false})",
                                 R"({"sourceId":"s","folderPath":"/f","missingTextsOnly":null})"}) {
        SCOPED_TRACE(accepted);
        // Absent, true, false and null all pass validation, so the reply is the body's own
        // refusal, not an argument error.
        auto answer = call(app, "recover_registered_docx_for_knowledge", json::value::parse(accepted));
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error, "Cartella Knowledge non autorizzata");
    }
}

TEST(Dispatcher, OptionalKeysAreReadInTableOrderAndOnlyTheRecoveryHasOne) {
    // Only the requested names are read, in the order given: absent first and null third become
    // false, second is true, and the extra key is ignored.
    auto read = commands::read_flags("recover_registered_docx_for_knowledge", {"first", "second", "third"},
                                     json::value::parse(R"({"second":true,"third":null,"extra":"x"})"));
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(*read, (commands::flags{false, true, false}));
    // With no flags requested the input is never inspected, so even an array gives an empty flag
    // list.
    auto none = commands::read_flags("get_system_diagnostics", {}, json::value::parse("[1]"));
    ASSERT_TRUE(none.ok()) << none.message();
    EXPECT_TRUE(none->empty());
    // Every table entry is checked, so adding an optional key to any other command fails this
    // test.
    for (const auto& c : commands::table()) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(c.flags, (c.name == "recover_registered_docx_for_knowledge" ? std::vector<std::string_view>{"missingTextsOnly"}
                                                                            : std::vector<std::string_view>{}));
    }
}

// The values come back in the order of the requested names, not the JSON order: sourceId precedes
// path in the input, yet the result is {"/p.docx","s1"}.
TEST(Dispatcher, ExtraKeysAreIgnoredAndArgumentsReachTheBody) {
    auto read = commands::read_args("import_docx_for_knowledge", {"path", "sourceId"},
                                    json::value::parse(R"({"extra":1,"sourceId":"s1","path":"/p.docx"})"));
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(*read, (commands::args{"/p.docx", "s1"}));
}

// A command that declares no arguments does not reject unknown keys.
TEST(Dispatcher, CommandsWithoutArgumentsIgnoreWhateverIsSent) {
    auto& app = make_app();
    auto answer = call(app, "get_system_diagnostics", json::value{{"anything", 1}});
    EXPECT_TRUE(answer.ok) << answer.error;
}

// The download's test authority is a hook of --automation alone: without it the variable is not
// read and the system's store stays in force.
TEST(Dispatcher, TheTestDownloadAuthorityIsReadUnderAutomationOnly) {
    ASSERT_EQ(::setenv("VELT_TEST_DOWNLOAD_CA_FILE", "/tmp/velt-test-ca.pem", 1), 0);
    // Both apps are made after the variable is set, so the only difference between their results
    // is the automation flag.
    auto& plain = shell::testing::make_app(false);
    auto& automated = shell::testing::make_app(true);
    EXPECT_EQ(commands::install_download_options(plain).ca_file, std::nullopt);
    EXPECT_EQ(commands::install_download_options(automated).ca_file, std::filesystem::path("/tmp/velt-test-ca.pem"));
    // An empty value counts as unset, so no file path is produced even under automation.
    ASSERT_EQ(::setenv("VELT_TEST_DOWNLOAD_CA_FILE", "", 1), 0);
    EXPECT_EQ(commands::install_download_options(automated).ca_file, std::nullopt);
    // Removing the variable also keeps it from leaking into later tests in the same process.
    ASSERT_EQ(::unsetenv("VELT_TEST_DOWNLOAD_CA_FILE"), 0);
    EXPECT_EQ(commands::install_download_options(automated).ca_file, std::nullopt);
}

}  // namespace
}  // namespace velt::commands
