/*
 * Holds the application, its builder and the wiring between them and the platform backend. The
 * builder collects typed state, plugins, the command handler and the automation flag. build()
 * moves them into a single application and starts the backend when a factory is given. It then
 * registers the core commands and sets the plugins up in order. The backend's hooks call back into
 * the on_* methods, and run() drives the loop until the process ends.
 */
#include "shell/app.hpp"

#include <fstream>
#include <iterator>
#include <utility>

#include "shell/bridge.hpp"
#include "shell/core_commands.hpp"
#include "shell/fatal.hpp"
#include "shell/platform/platform.hpp"
#include "shell/plugins/os_info.hpp"

namespace velt::shell {

void state_registry::put(std::type_index type, std::shared_ptr<void> value, std::string_view type_name) {
    // A type may be registered only once: a second put stops the process instead of replacing the
    // value.
    if (m_values.contains(type))
        stop_process("state for type " + std::string(type_name) + " is already managed");
    m_values.emplace(type, std::move(value));
}

void* state_registry::get(std::type_index type) const {
    auto it = m_values.find(type);
    // Null when the type was never put; state() turns that into a process stop, while try_state()
    // hands the null back.
    return it == m_values.end() ? nullptr : it->second.get();
}

application::application(app_context context, state_registry state, command_handler handler, bool automation)
    : m_context(std::move(context)), m_state(std::move(state)), m_handler(std::move(handler)),
      m_automation(automation) {}

application::~application() = default;

void application::missing_state(const char* type_name) {
    stop_process(std::string("state not managed for type ") + type_name);
}

result<app_directories> application::directories() const { return resolve_app_directories(m_context.product.identifier); }

void application::on_ready() {
    platform::window_spec spec;
    spec.config = &m_context.window;
    spec.icon_rgba = m_context.icon_rgba;
    // A development URL, when the build has one, wins over the embedded page, which is addressed
    // as the app origin, a slash and the window's page name.
    spec.url = m_context.build.dev_url ? std::string(*m_context.build.dev_url)
                                       : std::string(k_app_origin) + "/" + std::string(m_context.window.page);
    spec.bridge_script = bridge_script(plugins::os_facts());
    // A failed window creation stops the process, so the ready event reaches the handler only once
    // a window exists.
    if (auto made = m_backend->create_window(spec); !made) stop_process("Failed to setup app: " + made.message());
    if (m_on_event) m_on_event(*this, run_event{run_event_kind::ready});
}

void application::on_exit_requested() {
    if (m_on_event) m_on_event(*this, run_event{run_event_kind::exit_requested});
}

void application::on_page_load_started() {
    // Listeners are queued in the inbox rather than run at once, so they follow every page call
    // already queued and precede any that arrives later.
    m_inbox.add([this] {
        for (const auto& listener : m_page_load_listeners) listener();
    });
}

void application::add_page_load_listener(std::function<void()> listener) { m_page_load_listeners.push_back(std::move(listener)); }

void application::on_files_dropped(const std::vector<std::string>& paths) {
    if (m_drop_handler) m_drop_handler(paths);
}

void application::set_drop_handler(std::function<void(const std::vector<std::string>&)> handler) {
    m_drop_handler = std::move(handler);
}

void application::run(run_event_handler on_event) {
    m_on_event = std::move(on_event);
    // Blocks until the backend's loop ends; with no backend, the exit event follows straight away.
    if (m_backend) m_backend->run_loop();
    if (m_on_event) m_on_event(*this, run_event{run_event_kind::exit});
    end_process(0);
}

void application::quit() {
    if (m_backend) m_backend->quit();
}

status start_backend(application& app, const backend_factory& factory, bool automation) {
    app.m_backend = factory(app);
    if (!app.m_backend) return fail("no platform backend");
    platform::backend_options options;
    options.automation = automation;
    auto dirs = app.directories();
    if (!dirs) return dirs.error();
    options.web_data_dir = dirs->local_data / "webview";
    options.web_cache_dir = dirs->cache / "webview";
    options.allowed_origins.emplace_back(k_app_origin);
    if (app.m_context.build.dev_url) options.allowed_origins.emplace_back(*app.m_context.build.dev_url);
    // VELT_PAGE_CONSOLE=stdout writes the page's console to standard output (the start-up
    // benchmark reads the boot's line there).
    options.page_console_to_stdout = process_env("VELT_PAGE_CONSOLE") == "stdout";
    if (auto started = app.m_backend->init(options); !started) return started.error();
    platform::backend* b = app.m_backend.get();
    // From here, work posted to the main queue wakes the backend's loop, and each emitted event
    // reaches the page as a script evaluated in it.
    app.m_main.set_waker([b] { b->wake(); });
    app.m_events.set_delivery(
        [b](const std::string& name, const json::value& payload) { b->evaluate_in_page(event_script(name, payload)); });
    return {};
}

app_builder& app_builder::plugin(plugin_spec plugin) {
    m_plugins.push_back(std::move(plugin));
    return *this;
}

app_builder& app_builder::invoke_handler(command_handler handler) {
    m_handler = std::move(handler);
    return *this;
}

app_builder& app_builder::automation(bool on) {
    m_automation = on;
    return *this;
}

result<application*> app_builder::build(app_context context, const backend_factory& backend) {
    auto app = std::make_unique<application>(std::move(context), std::move(m_state), std::move(m_handler), m_automation);
    if (backend) {
        if (auto started = start_backend(*app, backend, m_automation); !started) return started.error();
    }
    if (auto core = register_core_commands(*app); !core) return core.error();
    for (auto& plugin : m_plugins) {
        // A plugin without a setup function counts as set up; the first failure ends the build,
        // names that plugin, and leaves the later plugins unset.
        if (auto s = plugin.setup ? plugin.setup(*app) : status{}; !s)
            return fail("plugin " + plugin.name + " failed to set up: " + s.message());
    }
    // Never destroyed: task threads may use it until the process ends.
    return app.release();
}

backend_factory gtk_backend() {
    return [](application& app) {
        platform::backend_hooks hooks;
        hooks.serve = [&app](std::string_view uri) { return serve(app.context(), uri); };
        hooks.message = [&app](std::string message, bool trusted, reply_channel reply) {
            handle_bridge_message(app, std::move(message), trusted, std::move(reply));
        };
        hooks.ready = [&app] { app.on_ready(); };
        hooks.exit_requested = [&app] { app.on_exit_requested(); };
        hooks.page_load_started = [&app] { app.on_page_load_started(); };
        hooks.files_dropped = [&app](std::vector<std::string> paths) { app.on_files_dropped(paths); };
        return platform::make_gtk_backend(app.main(), std::move(hooks));
    };
}

bool process_has_flag(std::string_view flag) {
    // Reads the kernel's NUL-separated argument list; for example, "app\0--automation\0" yields
    // the single argument "--automation", which must equal the flag exactly.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = all.find('\0');  // skip argv[0]
    // start sits on the NUL before each argument; a trailing NUL ends the loop once start + 1
    // reaches the size, and without one, end is npos and substr takes the rest.
    while (start != std::string::npos && start + 1 < all.size()) {
        std::size_t end = all.find('\0', start + 1);
        if (std::string_view(all).substr(start + 1, end - start - 1) == flag) return true;
        start = end;
    }
    return false;
}

}  // namespace velt::shell
