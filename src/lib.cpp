/*
 * Builds and runs the desktop application: it sets up libcurl once, registers the plugins and the
 * command handler on a shell::Builder, builds the application context on a dedicated thread, then
 * runs the app with an exit-event hook. Front-end commands are found by name in a static table.
 * Each entry lists its required string argument keys and says whether it runs on the calling
 * thread or as a spawned task. read_args checks the arguments before any body runs, and execute
 * gives every dispatched call exactly one resolve or reject.
 */
#include "lib.hpp"

#include <curl/curl.h>
#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/dialog_command.hpp"
#include "shell/fatal.hpp"
#include "shell/plugin_setup.hpp"
#include "system_diagnostics.hpp"

namespace velt {

namespace commands {

namespace {

// ---- Command bodies -------------------------------------------------------------------------
// WIRING(lead): each body below that returns `not_available` is replaced by one call of the
// module that owns it; `arguments` holds the table's keys in order.

result<json::value> import_docx_for_knowledge(shell::App&, const args&) {  // path, sourceId
    return not_available("import_docx_for_knowledge");
}
result<json::value> list_registered_docx_for_knowledge(shell::App&, const args&) {  // sourceId, folderPath
    return not_available("list_registered_docx_for_knowledge");
}
result<json::value> recover_registered_docx_for_knowledge(shell::App&, const args&) {  // sourceId, folderPath
    return not_available("recover_registered_docx_for_knowledge");
}
result<json::value> bind_knowledge_source_folder(shell::App&, const args&) {  // sourceId, folderPath
    return not_available("bind_knowledge_source_folder");
}
// Reads a fresh diagnostics snapshot on every call; the table runs it inline, on the dispatching
// thread.
result<json::value> get_system_diagnostics(shell::App&, const args&) {
    return system_diagnostics::to_json(system_diagnostics::read());
}
result<json::value> wait_managed_runtime_ready(shell::App&, const args&) {
    return not_available("wait_managed_runtime_ready");
}
result<json::value> start_managed_runtime(shell::App&, const args&) { return not_available("start_managed_runtime"); }
result<json::value> get_managed_runtime_status(shell::App&, const args&) {  // model_runtime::snapshot
    return not_available("get_managed_runtime_status");
}
result<json::value> stop_managed_runtime(shell::App&, const args&) {  // stop_owned_runtime, then snapshot
    return not_available("stop_managed_runtime");
}
result<json::value> install_managed_model(shell::App&, const args&) {  // modelId
    return not_available("install_managed_model");
}
result<json::value> get_managed_models(shell::App&, const args&) { return not_available("get_managed_models"); }
result<json::value> cancel_managed_model(shell::App&, const args&) {  // modelId
    return not_available("cancel_managed_model");
}

// Single exit point for a body's outcome: a value is moved into resolve, a failure becomes a
// rejection carrying its message text.
void answer(shell::ReplyChannel& reply, result<json::value> outcome) {
    if (outcome)
        reply.resolve(std::move(*outcome));
    else
        reply.reject(outcome.message());
}

// Reads the arguments and runs the body; one answer either way.
void execute(shell::App& app, const spec& command, const json::value& arguments, shell::ReplyChannel& reply) {
    // Validation fails on the first bad key, and the body never runs then, so bodies may assume
    // one string per declared key.
    auto read = read_args(command.name, command.keys, arguments);
    if (!read) {
        reply.reject(read.message());
        return;
    }
    answer(reply, command.run(app, *read));
}

// std::to_chars gives the shortest round-trip form regardless of locale, so 1.5 prints as "1.5"; a
// reported conversion error yields "?".
std::string number_text(double v) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    return ec == std::errc{} ? std::string(buffer, end) : std::string("?");
}

}  // namespace

// Built once on first use as a function-local static; dispatch_command keeps pointers into it,
// which stay valid for the whole process.
const std::vector<spec>& table() {
    using enum run_mode;
    static const std::vector<spec> commands{
        {"import_docx_for_knowledge", {"path", "sourceId"}, task, import_docx_for_knowledge},
        {"list_registered_docx_for_knowledge", {"sourceId", "folderPath"}, task, list_registered_docx_for_knowledge},
        {"recover_registered_docx_for_knowledge", {"sourceId", "folderPath"}, task,
         recover_registered_docx_for_knowledge},
        {"bind_knowledge_source_folder", {"sourceId", "folderPath"}, task, bind_knowledge_source_folder},
        {"get_system_diagnostics", {}, inline_call, get_system_diagnostics},
        {"wait_managed_runtime_ready", {}, task, wait_managed_runtime_ready},
        {"start_managed_runtime", {}, task, start_managed_runtime},
        {"get_managed_runtime_status", {}, inline_call, get_managed_runtime_status},
        {"stop_managed_runtime", {}, inline_call, stop_managed_runtime},
        {"install_managed_model", {"modelId"}, task, install_managed_model},
        {"get_managed_models", {}, task, get_managed_models},
        {"cancel_managed_model", {"modelId"}, inline_call, cancel_managed_model},
    };
    return commands;
}

// Describes a non-string argument for the rejection text, quoting scalars: the integer 3 gives
// "invalid type: integer `3`, expected a string". Strings never arrive here because read_args
// tests is_string first.
std::string type_mismatch(const json::value& v) {
    std::string what;
    switch (v.type()) {
        case nlohmann::json::value_t::null: what = "null"; break;
        case nlohmann::json::value_t::boolean: what = std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`"; break;
        case nlohmann::json::value_t::number_integer: what = "integer `" + std::to_string(v.get<std::int64_t>()) + "`"; break;
        case nlohmann::json::value_t::number_unsigned: what = "integer `" + std::to_string(v.get<std::uint64_t>()) + "`"; break;
        case nlohmann::json::value_t::number_float: what = "floating point `" + number_text(v.get<double>()) + "`"; break;
        case nlohmann::json::value_t::array: what = "sequence"; break;
        case nlohmann::json::value_t::object: what = "map"; break;
        default: what = "value"; break;
    }
    return "invalid type: " + what + ", expected a string";
}

// Returns one string per key, in key order; extra keys are ignored and an empty key list succeeds
// for any input. Example: keys {"path","sourceId"} with {"path":"a.docx","sourceId":3} fail with
// "invalid args `sourceId` for command `import_docx_for_knowledge`: invalid type: integer `3`,
// expected a string".
result<args> read_args(std::string_view name, const std::vector<std::string_view>& keys, const json::value& object) {
    args out;
    for (auto key : keys) {
        const std::string frame = "invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: ";
        // Arguments that are not a JSON object count as missing every key.
        auto it = object.is_object() ? object.find(key) : object.end();
        if (it == object.end())
            return fail(frame + "command " + std::string(name) + " missing required key " + std::string(key));
        if (!it->is_string()) return fail(frame + type_mismatch(*it));
        out.push_back(it->get<std::string>());
    }
    return out;
}

failure not_available(std::string_view name) {
    return fail("Comando " + std::string(name) + " non ancora disponibile in questa versione");
}

}  // namespace commands

// Returns false for a name not in the table and leaves call.reply untouched then. The scan has no
// break, so with duplicate names the later entry would win. Task commands capture app by
// reference, so the app must outlive every spawned task.
bool dispatch_command(shell::App& app, shell::CommandCall& call) {
    const commands::spec* command = nullptr;
    for (const auto& c : commands::table())
        if (c.name == call.name) command = &c;
    if (command == nullptr) return false;
    if (command->mode == commands::run_mode::inline_call) {
        commands::execute(app, *command, call.args, call.reply);
        return true;
    }
    // The call's arguments are moved into shared ownership because the task runs after this call
    // returns; sharing also keeps the lambda copyable.
    auto arguments = std::make_shared<json::value>(std::move(call.args));
    // The reply channel moves into the task, which answers it through execute.
    app.tasks().spawn(std::move(call.reply), [&app, command, arguments](shell::ReplyChannel& reply) {
        commands::execute(app, *command, *arguments, reply);
    });
    return true;
}

// The whole line goes out in one fwrite and is flushed at once, so it reaches stderr whole even
// while the process is exiting.
void report_stop_failure(std::string_view text) {
    std::string line = "Errore arresto llama-server: ";
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void on_run_event(shell::App& app, const shell::RunEvent& event) {
    // Every event other than exit is ignored.
    if (event.kind != shell::RunEventKind::exit) return;
    // WIRING(lead): stop the owned inference server at exit; the exit goes on either way:
    //   if (auto stopped = model_runtime::stop_owned_runtime(app); !stopped) report_stop_failure(stopped.message());
    (void)app;
}

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;  // 8,388,608 bytes

// Handed to the thread by pointer. built stays null if build_context threw; otherwise it holds
// either the context or its failure.
struct context_job {
    const shell::assets::asset_table* assets;
    std::unique_ptr<result<shell::AppContext>> built;
};

// Exceptions are caught here because none may leave a pthread start routine; a null result carries
// the "threw" case back to the joining thread.
void* build_context_thread(void* data) {
    auto* job = static_cast<context_job*>(data);
    // Thread names are limited to 16 bytes including the terminator; "velt-context" uses 13.
    pthread_setname_np(pthread_self(), "velt-context");
    try {
        job->built = std::make_unique<result<shell::AppContext>>(shell::build_context(*job->assets));
    } catch (...) {
        job->built.reset();
    }
    return nullptr;
}

// Builds the application context on a one-off named thread with an 8 MiB stack, joined at once.
shell::AppContext build_context_on_thread(const shell::assets::asset_table& assets) {
    // job lives on this stack; that is sound only because the join below happens before job goes
    // out of scope.
    context_job job{&assets, nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    const int created = pthread_create(&thread, &attr, build_context_thread, &job);
    pthread_attr_destroy(&attr);
    // Both a thread that cannot be created and a build that fails end the process through
    // stop_process; on success the context is moved out of the heap result.
    if (created != 0) shell::stop_process("unable to create thread with 8MiB stack: " + os_error_text(created));
    // Reading job.built before this join would race with the thread writing it.
    pthread_join(thread, nullptr);
    // A null result means the build threw, so no message is appended; a failed result adds its own
    // message.
    if (!job.built || !*job.built)
        shell::stop_process("the generated application context failed during its creation" +
                            (job.built ? ": " + job.built->message() : std::string()));
    return std::move(**job.built);
}

void register_plugins(shell::Builder& builder) {
    // Set up in this order while the application is built; the scope persistence restores the
    // saved grants into the file-system scope, so it follows it.
    shell::register_plugin_state(builder);
    builder.plugin({"dialog", shell::dialog::setup});
    builder.plugin({"fs", shell::setup_fs});
    builder.plugin({"persisted-scope", shell::setup_persisted_scope});
    builder.plugin({"http", shell::setup_http});
    builder.plugin({"os", shell::setup_os});
    builder.plugin({"process", shell::setup_process});
}

}  // namespace

// Order matters: libcurl's global setup precedes every thread, and handlers and plugins are
// registered before build consumes the builder together with the context.
void run() {
    curl_global_init(CURL_GLOBAL_DEFAULT);  // once, before any thread
    shell::Builder builder;
    // WIRING(lead): the one ManagedRuntime, registered as shared state before anything else:
    //   builder.manage<model_runtime::ManagedRuntime>();
    register_plugins(builder);
    builder.invoke_handler(dispatch_command);
    // Automation is enabled only when the process was started with the --automation flag.
    builder.automation(shell::process_has_flag("--automation"));
    shell::AppContext context = build_context_on_thread(shell::assets::embedded());
    auto app = builder.build(std::move(context), shell::gtk_backend());
    // A failed build ends the process with the builder's message; otherwise control stays in the
    // app's event loop.
    if (!app) shell::stop_process("error while building Velt: " + app.message());
    (*app)->run(on_run_event);
}

}  // namespace velt
