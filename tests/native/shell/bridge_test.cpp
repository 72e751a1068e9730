/*
 * Drives the command bridge through the test app's `call` helper and checks the exact reply texts.
 * A page not marked as the application's own is refused before anything else. Malformed or
 * oversized messages are rejected before routing. Plugin command names are checked against the
 * grant before any handler is looked up. The last tests build the reply envelope, its ASCII text,
 * the event script and the injected bridge script directly, without sending a call.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "shell/bridge.hpp"
#include "shell/plugins/os_info.hpp"
#include "test_app.hpp"

namespace velt::shell {
namespace {

using testing::call;
using testing::make_app;

TEST(Bridge, OnlyTheAppsOwnPageIsAnswered) {
    auto& app = make_app();
    // The refusal does not depend on the message: a valid command, a plugin command, an unknown
    // name and text that is not JSON all get the same answer, so the page check comes before
    // parsing.
    for (const char* message : {R"({"cmd":"get_system_diagnostics","args":{}})", R"({"cmd":"plugin:dialog|open"})",
                                R"({"cmd":"no_such"})", "not json"}) {
        SCOPED_TRACE(message);
        auto answer = call(app, message, /*trusted=*/false);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error, "command refused: the page is not the application's own");
    }
}

TEST(Bridge, MalformedCallsAreRejected) {
    auto& app = make_app();
    // Each entry breaks the shape in a different way (empty text, non-JSON, an array, a bare
    // string, no cmd, a numeric cmd, args as a string or an array, a repeated cmd key), and all
    // share one error text.
    for (const char* message : {"", "not json", "[]", "\"get_system_diagnostics\"", R"({"args":{}})",
                                R"({"cmd":5,"args":{}})", R"({"cmd":"get_system_diagnostics","args":"x"})",
                                R"({"cmd":"get_system_diagnostics","args":[]})",
                                R"({"cmd":"a","cmd":"b","args":{}})"}) {
        SCOPED_TRACE(message);
        auto answer = call(app, message);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error, "invalid command call: expected {\"cmd\": string, \"args\": object}");
    }
    // A missing args key is accepted, while an args key that is present must hold an object.
    auto without_args = call(app, R"({"cmd":"get_system_diagnostics"})");
    EXPECT_TRUE(without_args.ok) << without_args.error;
}

TEST(Bridge, OversizedOrTooDeepMessagesAreRefused) {
    auto& app = make_app();
    // Up to the size limit a message is parsed and routed (here to a name nobody handles).
    const std::string head = R"({"cmd":"no_such","args":{"pad":")";
    const std::string tail = R"("}})";
    // The padding is the limit minus the head and tail lengths, so the whole message is exactly
    // k_max_message_bytes long; the assertion below guards that arithmetic.
    std::string at_limit = head + std::string(k_max_message_bytes - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(at_limit.size(), k_max_message_bytes);
    auto routed = call(app, at_limit);
    EXPECT_FALSE(routed.ok);
    // Getting "not found" shows the message passed both the size check and the parser.
    EXPECT_EQ(routed.error, "Command no_such not found");
    // One byte more is refused before parsing; so is a message of ten million brackets.
    auto over = call(app, head + std::string(k_max_message_bytes - head.size() - tail.size() + 1, 'x') + tail);
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.error, "invalid command call: message over 8388608 bytes");
    // Ten million bytes exceed the limit, so the size check answers before any parser would meet
    // the nesting.
    auto brackets = call(app, std::string(10'000'000, '['));
    EXPECT_EQ(brackets.error, "invalid command call: message over 8388608 bytes");
    // Within the size, nesting beyond 64 levels is malformed; 64 pass.
    auto args_nested = [](std::size_t levels) {
        // Worked count: the outer object and the args object are two levels, plus levels-2
        // brackets, so 64 gives 62 brackets and a depth of 64, and 65 gives a depth of 65.
        return R"({"cmd":"no_such","args":{"a":)" + std::string(levels - 2, '[') + std::string(levels - 2, ']') + "}}";
    };
    EXPECT_EQ(call(app, args_nested(64)).error, "Command no_such not found");
    const std::string malformed = R"(invalid command call: expected {"cmd": string, "args": object})";
    EXPECT_EQ(call(app, args_nested(65)).error, malformed);
    // A million brackets fit under the 8388608-byte limit, so this message reaches the depth check
    // and gets the malformed text.
    EXPECT_EQ(call(app, std::string(1'000'000, '[')).error, malformed);
}

TEST(Bridge, PluginCommandsAreCheckedAgainstTheGrantFirst) {
    int ran = 0;
    // The probe setup registers a handler for a plugin command outside the grant, and counts in
    // `ran` each time that handler is run.
    auto& app = make_app(false, {{"probe", [&ran](application& a) {
                                      return a.plugins().add("plugin:fs|write_text_file",
                                                             [&ran](application&, const json::value&, reply_channel r) {
                                                                 ++ran;
                                                                 r.resolve(true);
                                                             });
                                  }}});
    // The refused names include near-misses (wrong case, a trailing space, the bare prefix), so
    // the grant is matched exactly.
    for (std::string name : {"plugin:fs|write_text_file", "plugin:dialog|ask", "plugin:dialog|confirm",
                             "plugin:os|hostname", "plugin:shell|open", "plugin:process|exit", "plugin:FS|read_dir",
                             "plugin:fs|read_dir ", "plugin:"}) {
        SCOPED_TRACE(name);
        auto answer = call(app, name, json::value::object());
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error, "Command " + name + " not allowed by ACL");
    }
    EXPECT_EQ(ran, 0);  // a handler outside the grant is never reached
}

TEST(Bridge, GrantedPluginCommandsWithoutHandlerAreNotFound) {
    auto& app = make_app();
    // These names pass the grant but have no handler in this app, so the answer is "not found"
    // rather than an ACL refusal.
    for (std::string name : {"plugin:menu|popup", "plugin:window|title", "plugin:event|listen", "plugin:app|bundle_type"}) {
        SCOPED_TRACE(name);
        auto answer = call(app, name, json::value::object());
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error, "Command " + name + " not found");
    }
}

TEST(Bridge, PluginHandlersGetTheArgumentsAndTheirThrowsBecomeRejections) {
    auto& app = make_app(false, {{"probe", [](application& a) {
                                      // The second registration is made only if the first
                                      // succeeded, and the setup reports the last status.
                                      auto s = a.plugins().add("plugin:os|arch", [](application&, const json::value& args,
                                                                                    reply_channel r) {
                                          r.resolve(args);
                                      });
                                      if (!s) return s;
                                      return a.plugins().add("plugin:os|version",
                                                             [](application&, const json::value&, reply_channel) {
                                                                 throw std::runtime_error("broken handler");
                                                             });
                                  }}});
    auto echoed = call(app, "plugin:os|arch", json::value{{"k", "v"}});
    ASSERT_TRUE(echoed.ok);
    EXPECT_EQ(json::to_compact(echoed.value), R"({"k":"v"})");
    // This handler throws before it touches its reply channel.
    auto thrown = call(app, "plugin:os|version", json::value::object());
    EXPECT_FALSE(thrown.ok);
    EXPECT_EQ(thrown.error, "command ended without a reply");  // the channel the handler held rejects as it unwinds
}

TEST(Bridge, TheShellReportsTheProductNameVersionAndIdentifier) {
    auto& app = make_app();
    const std::pair<const char*, const char*> cases[] = {
        {"plugin:app|name", "Velt"}, {"plugin:app|version", "0.9.9-beta.1"}, {"plugin:app|identifier", "app.velt.local"}};
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        auto answer = call(app, name, json::value::object());
        ASSERT_TRUE(answer.ok) << answer.error;
        EXPECT_EQ(answer.value, expected);
    }
}

TEST(Bridge, RegisteringAPluginCommandTwiceFails) {
    plugin_router router;
    auto noop = [](application&, const json::value&, reply_channel) {};
    EXPECT_TRUE(router.add("plugin:os|arch", noop).ok());
    auto again = router.add("plugin:os|arch", noop);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.message(), "plugin command registered twice: plugin:os|arch");
    EXPECT_FALSE(router.add("os|arch", noop).ok());
}

TEST(Bridge, ReplyEnvelopeAndEventScriptAreJsonBuiltByTheLibrary) {
    // Keys keep their insertion order (b before a), and a null member is kept rather than dropped.
    EXPECT_EQ(json::to_compact(reply_envelope({true, json::value{{"b", 1}, {"a", nullptr}}, {}})),
              R"({"ok":true,"value":{"b":1,"a":null}})");
    // A failure envelope has an error key and no value key; quotes are escaped, and `</script>`
    // passes through unchanged.
    EXPECT_EQ(json::to_compact(reply_envelope({false, nullptr, "Modello \"x\" </script>"})),
              R"({"ok":false,"error":"Modello \"x\" </script>"})");
    // The `&&` guard means the emit is called only when the internals object exists on the window.
    EXPECT_EQ(event_script("model-download-progress", json::value{{"phase", "a\"b"}}),
              R"(window.__VELT_INTERNALS__&&window.__VELT_INTERNALS__._emit("model-download-progress",{"phase":"a\"b"}))");
}

// The page's engine keeps a text that arrives with any byte beyond ASCII in two bytes a character,
// and so does every string parsed out of it: the reply's text is ASCII, non-ASCII characters as
// escapes (a pair of them beyond U+FFFF), and parses back to the same value.
TEST(Bridge, TheReplyTextIsAsciiJsonOfTheEnvelope) {
    const std::string value = "citt\u00e0 \u00b7 \u4e2d \U0001F600 </script>";
    const std::string text = reply_text({true, json::value{{"text", value}}, {}});
    EXPECT_EQ(text, R"({"ok":true,"value":{"text":"citt\u00e0 \u00b7 \u4e2d \ud83d\ude00 </script>"}})");
    auto parsed = json::parse_strict(text);
    ASSERT_TRUE(parsed);
    // Parsing joins the surrogate pair again, so the round trip gives back the original UTF-8
    // bytes.
    EXPECT_EQ((*parsed)["value"]["text"].get<std::string>(), value);
    EXPECT_EQ(reply_text({false, nullptr, "Modello \u00e8 \"x\""}), R"({"ok":false,"error":"Modello \u00e8 \"x\""})");
}

// A reply may carry a whole document's text: the envelope takes the value over instead of copying it.
TEST(Bridge, TheReplyEnvelopeTakesTheValueWithoutCopyingIt) {
    reply_outcome outcome{true, json::value(std::string(100'000, 't')), {}};
    // The address of the string's characters is taken before the move, so it can be compared
    // afterwards.
    const char* bytes = outcome.value.get_ref<const std::string&>().data();
    auto envelope = reply_envelope(std::move(outcome));
    // The same data pointer shows the envelope holds the very buffer that was moved in.
    EXPECT_EQ(envelope["value"].get_ref<const std::string&>().data(), bytes);
    EXPECT_EQ(envelope["value"].get_ref<const std::string&>().size(), 100'000u);
}

TEST(Bridge, InjectedScriptCarriesTheOsFacts) {
    auto facts = plugins::os_facts();
    std::vector<std::string> keys;
    // Keys are collected in iteration order, so the expected vector also fixes the order in which
    // the facts are built.
    for (auto it = facts.begin(); it != facts.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"platform", "version", "arch", "family", "osType", "exeExtension", "eol"}));
    EXPECT_EQ(facts["platform"], "linux");
    EXPECT_EQ(facts["eol"], "\n");
    const std::string script = bridge_script(facts);
    // The facts are embedded as compact JSON inside Object.freeze, so the page cannot change them.
    EXPECT_NE(script.find("Object.freeze(" + json::to_compact(facts) + ")"), std::string::npos);
    EXPECT_NE(script.find("'__VELT_INTERNALS__'"), std::string::npos);
}

}  // namespace
}  // namespace velt::shell
