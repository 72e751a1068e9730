#include "app/run.hpp"

#include <curl/curl.h>
#include <pthread.h>

#include <exception>
#include <optional>
#include <utility>

#include "app/command_table.hpp"
#include "model/manager.hpp"
#include "model/runtime.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/dialog_command.hpp"
#include "shell/fatal.hpp"
#include "shell/plugin_setup.hpp"
#include "shell/profile_lock.hpp"

namespace velt::app {

void register_shared_state(shell::app_builder& builder) {
    builder.manage<model_runtime::managed_runtime>();  // first, before anything else
    builder.manage<model_manager::download_control>();
    shell::register_plugin_state(builder);
}

void on_run_event(shell::application& app, const shell::run_event& event) {
    if (event.kind != shell::run_event_kind::exit) return;
    // Stops the owned inference server; a failure is one line on standard error and the exit
    // goes on.
    model_runtime::stop_at_exit(app.state<model_runtime::managed_runtime>());
}

namespace {

constexpr std::size_t k_context_stack = 8 * 1024 * 1024;  // 8,388,608 bytes

struct context_job {
    const context_builder* build;
    std::optional<result<shell::app_context>> built;
};

void* build_context_thread(void* data) {
    auto* job = static_cast<context_job*>(data);
    pthread_setname_np(pthread_self(), "velt-context");
    // An exception ends the build as a failure that keeps its text.
    try {
        job->built.emplace((*job->build)());
    } catch (const std::exception& e) {
        job->built.emplace(fail(e.what()));
    } catch (...) {
        job->built.emplace(fail("unknown exception"));
    }
    return nullptr;
}

}  // namespace

shell::app_context build_context_on_thread(const context_builder& build) {
    context_job job{&build, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, k_context_stack);
    pthread_t thread;
    const int created = pthread_create(&thread, &attr, build_context_thread, &job);
    pthread_attr_destroy(&attr);
    if (created != 0) shell::stop_process("unable to create thread with 8MiB stack: " + os_error_text(created));
    pthread_join(thread, nullptr);
    if (!*job.built)
        shell::stop_process("the generated application context failed during its creation: " + job.built->message());
    return std::move(**job.built);
}

namespace {

// The profile's lock, or the process stops (status 101) with the lock's text: "Velt è già aperto
// su questo profilo" when another Velt runs on it.
shell::profile_lock hold_profile(const shell::app_context& context) {
    auto dirs = shell::resolve_app_directories(context.product.identifier);
    if (!dirs) shell::stop_process("error while building Velt: " + dirs.message());
    auto lock = shell::lock_profile(dirs->data);
    if (!lock) shell::stop_process(lock.message());
    return std::move(*lock);
}

void register_plugins(shell::app_builder& builder) {
    // Set up in this order while the application is built; the scope persistence restores the
    // saved grants into the file-system scope, so it follows it.
    builder.plugin({"dialog", shell::dialog::setup});
    builder.plugin({"fs", shell::setup_fs});
    builder.plugin({"persisted-scope", shell::setup_persisted_scope});
    // The page's requests for the owned inference server carry its key.
    builder.plugin({"http", [](shell::application& app) {
                        return shell::setup_http(app, [&app](std::uint16_t port) {
                            return model_runtime::owned_server_authorization(app.state<model_runtime::managed_runtime>(), port);
                        });
                    }});
    builder.plugin({"os", shell::setup_os});
}

}  // namespace

void run() {
    curl_global_init(CURL_GLOBAL_DEFAULT);  // once, before any thread
    shell::app_builder builder;
    register_shared_state(builder);
    register_plugins(builder);
    builder.invoke_handler(commands::dispatch_command);
    builder.automation(shell::process_has_flag("--automation"));
    shell::app_context context = build_context_on_thread([] { return shell::build_context(shell::assets::embedded()); });
    // One running Velt per profile: the lock is held from here, before the window system, the
    // window and the plugins, until the process ends.
    shell::profile_lock profile = hold_profile(context);
    auto app = builder.build(std::move(context), shell::gtk_backend());
    if (!app) shell::stop_process("error while building Velt: " + app.message());
    (*app)->run(on_run_event);
}

}  // namespace velt::app
