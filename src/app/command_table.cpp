/*
 * Routes each page command by name to the body that owns it and answers through the call's reply
 * channel. `dispatch_command` finds the `spec` in `table()` and either runs `execute` at once
 * (inline) or moves the arguments into a task. `execute` reads the string arguments, then the
 * boolean flags, then calls the body, so exactly one resolve or reject follows. `read_args`,
 * `read_flags` and `type_mismatch` build the error texts the page receives when the arguments have
 * the wrong shape.
 */
#include "app/command_table.hpp"

#include <charconv>
#include <cstdio>
#include <memory>
#include <utility>

#include "knowledge/commands.hpp"
#include "model/manager.hpp"
#include "model/runtime.hpp"
#include "shell/plugin_setup.hpp"
#include "system/diagnostics.hpp"

namespace velt::commands {


namespace {

// ---- Command bodies -------------------------------------------------------------------------
// Each body reads its arguments from `arguments` (the table's keys, in order) and calls the
// module that owns the command.

result<std::filesystem::path> local_data_dir(shell::application& app) {
    // A failed directory lookup is passed on as the error; only `local_data` is used from a
    // success.
    auto dirs = app.directories();
    if (!dirs) return dirs.error();
    return dirs->local_data;
}

result<std::filesystem::path> models_dir(shell::application& app) {
    // The result of `local_data_dir` is handed over unchecked, so a failed lookup reaches
    // `models_directory` as its input rather than stopping here.
    return model_manager::models_directory(local_data_dir(app));
}

knowledge_commands::knowledge_host knowledge_host_for(shell::application& app) {
    // A new host is built for every call. Each lambda captures `app` by reference and builds a
    // fresh `file_scope` when it runs, so the host must not outlive `app`. The last member is left
    // default-constructed.
    return {[&app](const std::string& path) { return shell::file_scope(app).allows(path); },
            [&app](const std::string& path) { return shell::file_scope(app).allows_as_spelt(path); },
            [&app] { return local_data_dir(app); },
            {}};
}

model_runtime::managed_runtime& runtime(shell::application& app) { return app.state<model_runtime::managed_runtime>(); }

result<json::value> import_docx_for_knowledge(shell::application& app, const args& a, const flags&) {  // path, sourceId
    return knowledge_commands::import_docx_for_knowledge(knowledge_host_for(app), a[0], a[1]);
}
result<json::value> list_registered_docx_for_knowledge(shell::application& app, const args& a, const flags&) {  // sourceId, folderPath
    return knowledge_commands::list_registered_docx_for_knowledge(knowledge_host_for(app), a[0], a[1]);
}
result<json::value> recover_registered_docx_for_knowledge(shell::application& app, const args& a,
                                                          const flags& f) {  // sourceId, folderPath; missingTextsOnly
    using knowledge_recovery::cached_texts;
    return knowledge_commands::recover_registered_docx_for_knowledge(
        knowledge_host_for(app), a[0], a[1], f[0] ? cached_texts::missing_originals : cached_texts::every_record);
}
result<json::value> bind_knowledge_source_folder(shell::application& app, const args& a, const flags&) {  // sourceId, folderPath
    return knowledge_commands::bind_knowledge_source_folder(knowledge_host_for(app), a[0], a[1]);
}
result<json::value> get_system_diagnostics(shell::application&, const args&, const flags&) {
    return system_diagnostics::to_json(system_diagnostics::read());
}
result<json::value> wait_managed_runtime_ready(shell::application& app, const args&, const flags&) {
    return model_runtime::wait_managed_runtime_ready(runtime(app));
}
result<json::value> start_managed_runtime(shell::application& app, const args&, const flags&) {
    model_runtime::start_options options;
    // Under --automation only, the end-to-end tests name the folder of their stand-in server.
    if (app.automation()) {
        // An unset or empty variable leaves `sidecar_dir` at its default.
        if (auto dir = shell::process_env("VELT_TEST_SIDECAR_DIR"); dir && !dir->empty()) options.sidecar_dir = *dir;
    }
    // The closure captures `app` by reference and works out `models_dir` only when the runtime
    // calls it, not when the options are built.
    options.verify_model = [&app] {
        return model_manager::verified_model_path(model_manager::builtin_catalogue_entry(), models_dir(app));
    };
    return model_runtime::start_managed_runtime(runtime(app), options);
}
result<json::value> get_managed_runtime_status(shell::application& app, const args&, const flags&) {
    return model_runtime::get_managed_runtime_status(runtime(app));
}
result<json::value> stop_managed_runtime(shell::application& app, const args&, const flags&) {
    return model_runtime::stop_managed_runtime(runtime(app));
}
result<json::value> install_managed_model(shell::application& app, const args& a, const flags&) {  // modelId
    // Every progress payload from the install is forwarded to the page as the `k_progress_event`
    // event.
    auto installed = model_manager::install_managed_model(
        app.state<model_manager::download_control>(), model_manager::builtin_catalogue_entry(), a[0], models_dir(app),
        [&app](const json::value& payload) { app.emit(model_manager::k_progress_event, payload); },
        install_download_options(app));
    if (!installed) return installed.error();
    // On success the page gets JSON null; the value `install_managed_model` returned is dropped.
    return json::value(nullptr);
}
result<json::value> get_managed_models(shell::application& app, const args&, const flags&) {
    auto models = model_manager::get_managed_models(model_manager::builtin_catalogue_entry(), models_dir(app));
    if (!models) return models.error();
    return model_manager::to_json(*models);
}
result<json::value> cancel_managed_model(shell::application& app, const args& a, const flags&) {  // modelId
    auto cancelled = model_manager::cancel_managed_model(app.state<model_manager::download_control>(),
                                                         model_manager::builtin_catalogue_entry(), a[0]);
    if (!cancelled) return cancelled.error();
    return json::value(*cancelled);
}

// A failure reaches the page only as its message text.
void answer(shell::reply_channel& reply, result<json::value> outcome) {
    if (outcome)
        reply.resolve(std::move(*outcome));
    else
        reply.reject(outcome.message());
}

// Reads the arguments and runs the body; one answer either way.
void execute(shell::application& app, const spec& command, const json::value& arguments, shell::reply_channel& reply) {
    // Arguments are read before flags. The first failure rejects and returns, so the body never
    // runs on partly read input.
    auto read = read_args(command.name, command.keys, arguments);
    if (!read) {
        reply.reject(read.message());
        return;
    }
    auto options = read_flags(command.name, command.flags, arguments);
    if (!options) {
        reply.reject(options.message());
        return;
    }
    answer(reply, command.run(app, *read, *options));
}

std::string number_text(double v) {
    char buffer[64];
    // With no format given, `to_chars` writes the shortest text that reads back as the same
    // double, for example 2.5 → "2.5". Sixty-four bytes hold any double. Any error gives "?".
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    return ec == std::errc{} ? std::string(buffer, end) : std::string("?");
}

}  // namespace

model_manager::download_options install_download_options(const shell::application& app) {
    model_manager::download_options options;
    // The CA file is read only under --automation and only when it is non-empty. Otherwise
    // `ca_file` keeps its default.
    if (app.automation()) {
        if (auto ca = shell::process_env(k_test_download_ca_variable); ca && !ca->empty()) options.ca_file = *ca;
    }
    return options;
}

const std::vector<spec>& table() {
    using enum run_mode;
    // The function-local static is built once, on the first call. Its `spec` objects stay at fixed
    // addresses for the rest of the process, and `dispatch_command` relies on this when a task
    // keeps a pointer to one.
    static const std::vector<spec> commands{
        {"import_docx_for_knowledge", {"path", "sourceId"}, task, import_docx_for_knowledge},
        {"list_registered_docx_for_knowledge", {"sourceId", "folderPath"}, task, list_registered_docx_for_knowledge},
        {"recover_registered_docx_for_knowledge", {"sourceId", "folderPath"}, task,
         recover_registered_docx_for_knowledge, {"missingTextsOnly"}},
        {"bind_knowledge_source_folder", {"sourceId", "folderPath"}, task, bind_knowledge_source_folder},
        {"get_system_diagnostics", {}, inline_call, get_system_diagnostics},
        {"wait_managed_runtime_ready", {}, long_task, wait_managed_runtime_ready},
        {"start_managed_runtime", {}, long_task, start_managed_runtime},
        {"get_managed_runtime_status", {}, inline_call, get_managed_runtime_status},
        {"stop_managed_runtime", {}, inline_call, stop_managed_runtime},
        {"install_managed_model", {"modelId"}, long_task, install_managed_model},
        {"get_managed_models", {}, long_task, get_managed_models},
        {"cancel_managed_model", {"modelId"}, inline_call, cancel_managed_model},
    };
    return commands;
}

std::string type_mismatch(const json::value& v, std::string_view expected) {
    std::string what;
    switch (v.type()) {
        case nlohmann::json::value_t::null: what = "null"; break;
        // `to_compact` keeps the JSON quotes, so "yes" appears as string "yes".
        case nlohmann::json::value_t::string: what = "string " + json::to_compact(v); break;
        case nlohmann::json::value_t::boolean: what = std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`"; break;
        case nlohmann::json::value_t::number_integer: what = "integer `" + std::to_string(v.get<std::int64_t>()) + "`"; break;
        // Unsigned integers have their own case, so a value above INT64_MAX is printed as it is
        // rather than cast to a negative number.
        case nlohmann::json::value_t::number_unsigned: what = "integer `" + std::to_string(v.get<std::uint64_t>()) + "`"; break;
        case nlohmann::json::value_t::number_float: what = "floating point `" + number_text(v.get<double>()) + "`"; break;
        case nlohmann::json::value_t::array: what = "sequence"; break;
        case nlohmann::json::value_t::object: what = "map"; break;
        default: what = "value"; break;
    }
    // Example: 5 checked against the default gives "invalid type: integer `5`, expected a string".
    return "invalid type: " + what + ", expected " + std::string(expected);
}

namespace {

std::string args_frame(std::string_view name, std::string_view key) {
    // Example: "invalid args `path` for command `import_docx_for_knowledge`: ".
    return "invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: ";
}

}  // namespace

result<args> read_args(std::string_view name, const std::vector<std::string_view>& keys, const json::value& object) {
    args out;
    for (auto key : keys) {
        const std::string frame = args_frame(name, key);
        // A non-object makes every key count as missing, so it fails on the first key. With no
        // keys at all, an empty list is returned whatever the input is.
        auto it = object.is_object() ? object.find(key) : object.end();
        if (it == object.end())
            return fail(frame + "command " + std::string(name) + " missing required key " + std::string(key));
        // The check uses `type_mismatch` with its default expectation, "a string".
        if (!it->is_string()) return fail(frame + type_mismatch(*it));
        out.push_back(it->get<std::string>());
    }
    return out;
}

result<flags> read_flags(std::string_view name, const std::vector<std::string_view>& keys, const json::value& object) {
    flags out;
    for (auto key : keys) {
        auto it = object.is_object() ? object.find(key) : object.end();
        // Absent and null both read as false. Only an explicit boolean is taken as given.
        if (it == object.end() || it->is_null()) {
            out.push_back(false);
            continue;
        }
        if (!it->is_boolean()) return fail(args_frame(name, key) + type_mismatch(*it, "a boolean"));
        out.push_back(it->get<bool>());
    }
    return out;
}

bool dispatch_command(shell::application& app, shell::command_call& call) {
    const spec* command = nullptr;
    // The loop does not stop at the first match, so with duplicate names the last entry would win.
    // The names in `table()` are all distinct.
    for (const auto& c : table())
        if (c.name == call.name) command = &c;
    // An unknown name leaves `call.reply` untouched, so the caller still owns the answer.
    if (command == nullptr) return false;
    if (command->mode == run_mode::inline_call) {
        execute(app, *command, call.args, call.reply);
        return true;
    }
    // The arguments move into shared ownership so they outlive `call`, and the reply moves into
    // the task. The task keeps `app` by reference and `command` as a pointer into the static
    // table.
    auto arguments = std::make_shared<json::value>(std::move(call.args));
    auto body = [&app, command, arguments](shell::reply_channel& reply) {
        execute(app, *command, *arguments, reply);
    };
    // A `long_task` gets a dedicated thread, so a wait of minutes does not hold a pool thread. A
    // plain `task` goes to the shared pool.
    if (command->mode == run_mode::long_task)
        app.tasks().spawn_dedicated(std::move(call.reply), std::move(body));
    else
        app.tasks().spawn(std::move(call.reply), std::move(body));
    return true;
}

}  // namespace velt::commands
