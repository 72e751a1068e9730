#pragma once
// The application handle and its builder.
//
//   shell::app_builder builder;
//   builder.manage<MyState>(...);              // typed shared state; a second one of a type stops
//   builder.plugin({"name", setup});           // set up in registration order by build()
//   builder.invoke_handler(dispatch_command);  // the one command handler
//   shell::application& app = **builder.build(std::move(context), gtk_backend);   // or an error
//   app.run(on_run_event);                     // never returns
//
// The application is created once and never destroyed. Everything reachable from it is
// thread-safe unless marked "main thread". Without a backend (headless tests) build() sets the
// plugins up and the application works as a command host whose main_queue the test pumps.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/context.hpp"
#include "shell/events.hpp"
#include "shell/main_queue.hpp"
#include "shell/ordered_inbox.hpp"
#include "shell/app_directories.hpp"
#include "shell/plugin_router.hpp"
#include "shell/reply.hpp"
#include "shell/tasks.hpp"
#include "support/json.hpp"

namespace velt::shell {

namespace platform {
class backend;
}

class application;

using backend_factory = std::function<std::unique_ptr<platform::backend>(application&)>;

// One command call of the page, as the shell hands it to the command handler.
struct command_call {
    std::string name;
    json::value args;  // always an object
    reply_channel reply;
    json::value permissions;  // the entries the shell resolved for the call (none for app commands)
};

// Returns true when it recognised the name (and then owns the answer); false leaves `call.reply`
// untouched so the shell rejects with "Command {} not found".
using command_handler = std::function<bool(application& app, command_call& call)>;

struct plugin_spec {
    std::string name;
    std::function<status(application&)> setup;
};

enum class run_event_kind { ready, exit_requested, exit };

struct run_event {
    run_event_kind kind;
};

using run_event_handler = std::function<void(application&, const run_event&)>;

class application;
// Internal to app_builder::build: creates and initialises the platform backend of `app`.
status start_backend(application& app, const backend_factory& factory, bool automation);

class state_registry {
public:
    // Stops the process when a value of `type` is already registered.
    void put(std::type_index type, std::shared_ptr<void> value, std::string_view type_name);
    void* get(std::type_index type) const;

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_values;
};

class application {
public:
    application(app_context context, state_registry state, command_handler handler, bool automation);
    ~application();
    application(const application&) = delete;
    application& operator=(const application&) = delete;

    // The registered value of type T; stops the process when none was registered.
    template <class T>
    T& state() {
        void* p = m_state.get(typeid(T));
        if (p == nullptr) missing_state(typeid(T).name());
        return *static_cast<T*>(p);
    }
    template <class T>
    T* try_state() {
        return static_cast<T*>(m_state.get(typeid(T)));
    }

    const app_context& context() const { return m_context; }
    main_queue& main() { return m_main; }
    event_sink& events() { return m_events; }
    task_runner& tasks() { return m_tasks; }
    // The bridge's own work (parsing a long message, freeing what a routed call leaves): never a
    // command body or file work, so calls that wait on a file cannot hold up a message's parse.
    task_runner& bridge_tasks() { return m_bridge_tasks; }
    plugin_router& plugins() { return m_plugins; }
    // Main thread: the order in which the page's calls (and the page loads between them) are
    // routed; see bridge.hpp.
    ordered_inbox& inbox() { return m_inbox; }
    // Main thread: the command handler installed by the builder.
    const command_handler& handler() const { return m_handler; }
    // The per-user directories, resolved afresh.
    result<app_directories> directories() const;
    // True when started with --automation (WebDriver and the test hooks).
    bool automation() const { return m_automation; }
    // Main thread; null in headless use.
    platform::backend* backend() { return m_backend.get(); }

    // Thread-safe: sends `payload` to the page's listeners of `name`.
    void emit(std::string name, json::value payload) { m_events.emit(std::move(name), std::move(payload)); }

    // Main thread: runs the loop; at its end hands the exit event to `on_event`, flushes and ends the
    // process with status 0. Never returns.
    [[noreturn]] void run(run_event_handler on_event);

    // Main thread: ends the loop (the exit event follows).
    void quit();

    // Main thread, called by the platform: the loop's first turn (the ready event, then the window)
    // and the window closing (the exit request, which is not intercepted).
    void on_ready();
    void on_exit_requested();
    // Main thread: the page starts loading; every listener runs (a plugin drops what the page
    // that is going away had open), in the inbox's order: after every call that arrived before,
    // before any that arrives after. Listeners are added while the plugins are set up.
    void on_page_load_started();
    void add_page_load_listener(std::function<void()> listener);
    // Main thread: files or folders dropped on the window; the file-system plugin grants them.
    void on_files_dropped(const std::vector<std::string>& paths);
    void set_drop_handler(std::function<void(const std::vector<std::string>&)> handler);

private:
    friend status start_backend(application& app, const backend_factory& factory, bool automation);
    [[noreturn]] static void missing_state(const char* type_name);

    app_context m_context;
    state_registry m_state;
    command_handler m_handler;
    main_queue m_main;
    event_sink m_events{m_main};
    task_runner m_tasks;
    task_runner m_bridge_tasks{k_bridge_task_workers};
    plugin_router m_plugins;
    ordered_inbox m_inbox;
    std::unique_ptr<platform::backend> m_backend;
    bool m_automation = false;
    run_event_handler m_on_event;
    std::vector<std::function<void()>> m_page_load_listeners;
    std::function<void(const std::vector<std::string>&)> m_drop_handler;
};

class app_builder {
public:
    template <class T, class... A>
    app_builder& manage(A&&... args) {
        m_state.put(typeid(T), std::make_shared<T>(std::forward<A>(args)...), typeid(T).name());
        return *this;
    }
    app_builder& plugin(plugin_spec plugin);
    app_builder& invoke_handler(command_handler handler);
    // Read from the process's command line by default (see app/run.cpp).
    app_builder& automation(bool on);

    // Initialises the backend (when given), then sets the plugins up in registration order. The
    // application lives until the process ends.
    // `backend` null: headless (no toolkit, no window).
    result<application*> build(app_context context, const backend_factory& backend);

private:
    state_registry m_state;
    std::vector<plugin_spec> m_plugins;
    command_handler m_handler;
    bool m_automation = false;
};

// The GTK/WebKit backend (src/shell/platform/).
backend_factory gtk_backend();

// True when the running process was started with `flag` (read from /proc/self/cmdline, since the
// entry point takes no arguments).
bool process_has_flag(std::string_view flag);

}  // namespace velt::shell
