#pragma once
// The command table and its dispatcher: every command the page can call, the arguments each reads
// and how it runs.
//
// `dispatch_command` recognises the names of `table()` and no other (byte for byte). An inline
// command answers before it returns; a task command moves the whole call into a task of its own
// and answers once from there. It returns false, without answering, for any other name. Main
// thread.

#include <string>
#include <string_view>
#include <vector>

#include "model/manager.hpp"
#include "shell/app.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace velt::commands {

bool dispatch_command(shell::application& app, shell::command_call& call);


// The arguments of one call, as read in table order (every argument is a JSON string).
using args = std::vector<std::string>;
// The optional boolean arguments of one call, as read in table order: false when absent or null.
using flags = std::vector<bool>;
using body = result<json::value> (*)(shell::application& app, const args& arguments, const flags& options);

// inline_call: on the main thread, answered before the dispatcher returns; task: on the task
// pool; long_task: on a thread of its own (it may block for minutes: a download, the server's
// readiness wait, hashing the model file).
enum class run_mode { inline_call, task, long_task };

struct spec {
    std::string_view name;
    std::vector<std::string_view> keys;  // required strings, read in this order
    run_mode mode;
    body run;
    std::vector<std::string_view> flags{};  // optional booleans, read in this order after the keys
};

// Every command the page can call: its name, the keys it reads and how it runs.
const std::vector<spec>& table();

// Reads `keys` from `object` in order; the first missing or non-string one fails with the shell's
// "invalid args `{key}` for command `{name}`: …" text.
result<args> read_args(std::string_view name, const std::vector<std::string_view>& keys, const json::value& object);

// Reads the optional boolean `keys` from `object` in order; the first one present with another
// type than boolean or null fails with "invalid args `{key}` for command `{name}`: invalid type:
// …, expected a boolean".
result<flags> read_flags(std::string_view name, const std::vector<std::string_view>& keys, const json::value& object);

// The JSON reader's description of a value of the wrong type ("invalid type: integer `5`,
// expected a string"; a string value is written as JSON writes it: string "yes").
std::string type_mismatch(const json::value& value, std::string_view expected = "a string");


// The variable that, under --automation only, names the certificate authorities trusted for the
// model download (the end-to-end tests serve the model from a loopback HTTPS server with an
// authority of their own). Without --automation it is never read: the system's store is used.
inline constexpr std::string_view k_test_download_ca_variable = "VELT_TEST_DOWNLOAD_CA_FILE";

// The download options of `install_managed_model` for this application.
model_manager::download_options install_download_options(const shell::application& app);

}  // namespace velt::commands
