/*
 * Connects the plugin cores to the application: one plugin_state holds the file-system scope and
 * the HTTP manager, and each setup step adds named handlers to the plugin router. File commands
 * run later as a task on a copy of their arguments, while HTTP commands call the manager from the
 * handler itself. Every handler's outcome passes through answer, which gives the channel one
 * resolve or one reject.
 */
#include "shell/plugin_setup.hpp"

#include <iostream>
#include <memory>

#include "shell/plugins/dialog.hpp"
#include "shell/plugins/file_commands.hpp"
#include "shell/plugins/scope_persistence.hpp"

namespace velt::shell {

namespace {

// Resolves with the value on success, otherwise rejects with the failure's message.
void answer(reply_channel& reply, result<json::value> outcome) {
    if (outcome)
        reply.resolve(std::move(*outcome));
    else
        reply.reject(outcome.message());
}

using file_command = result<json::value> (*)(const plugins::fs_scope&, const json::value&);

status add_file_command(application& app, std::string name, file_command command) {
    // The arguments are copied into a shared pointer because the task may run after the handler
    // returns, when the argument reference is no longer good; the scope is looked up only when the
    // task runs.
    return app.plugins().add(std::move(name), [command](application& a, const json::value& args, reply_channel reply) {
        auto copied = std::make_shared<json::value>(args);
        a.tasks().spawn(std::move(reply), [&a, command, copied](reply_channel& r) {
            answer(r, command(file_scope(a), *copied));
        });
    });
}

using immediate_call = result<json::value> (plugins::fetch_manager::*)(const json::value&);
using replied_call = void (plugins::fetch_manager::*)(const json::value&, plugins::fetch_manager::reply);

status add_http_immediate(application& app, std::string name, immediate_call call) {
    return app.plugins().add(std::move(name), [call](application& a, const json::value& args, reply_channel reply) {
        // The member call runs inside the handler, and its result answers the page before the
        // handler returns.
        answer(reply, (a.state<plugin_state>().http.*call)(args));
    });
}

status add_http_replied(application& app, std::string name, replied_call call) {
    return app.plugins().add(std::move(name), [call](application& a, const json::value& args, reply_channel reply) {
        // The channel moves into a shared pointer so the completion callback carries it by pointer
        // and answers it whenever the manager reports the outcome.
        auto channel = std::make_shared<reply_channel>(std::move(reply));
        (a.state<plugin_state>().http.*call)(args, [channel](result<json::value> outcome) {
            answer(*channel, std::move(outcome));
        });
    });
}

}  // namespace

void register_plugin_state(app_builder& builder) {
    std::vector<std::filesystem::path> directories;
    // When the application directories cannot be resolved the list stays empty, so the page's
    // static scope covers nothing and only added grants apply.
    if (auto dirs = resolve_app_directories("app.velt.local"); dirs)
        directories = {dirs->config, dirs->data, dirs->local_data, dirs->cache, dirs->log};
    builder.manage<plugin_state>(std::move(directories));
}

plugins::fs_scope& file_scope(application& app) { return app.state<plugin_state>().scope; }

status setup_fs(application& app) {
    // A dropped folder is granted with everything below it, a dropped file by itself.
    app.set_drop_handler([&app](const std::vector<std::string>& paths) { plugins::grant_dropped_paths(file_scope(app), paths); });
    // Registration stops at the first failure, such as a name already taken, and returns that
    // status.
    if (auto s = add_file_command(app, "plugin:fs|read_dir", plugins::read_dir); !s) return s;
    return add_file_command(app, "plugin:fs|read_text_file", plugins::read_text_file);
}

status setup_persisted_scope(application& app) {
    auto dirs = app.directories();
    // Without application directories the step fails before the persistence setup, which gets the
    // data directory and std::cerr.
    if (!dirs) return dirs.error();
    plugins::setup_scope_persistence(file_scope(app), dirs->data, std::cerr);
    return {};
}

status setup_http(application& app, plugins::authorization_source credentials) {
    using plugins::fetch_manager;
    app.state<plugin_state>().http.set_authorization_source(std::move(credentials));
    // A page that goes away (reload, navigation) leaves no transfer running.
    app.add_page_load_listener([&app] { app.state<plugin_state>().http.cancel_all(); });
    // fetch and the two cancel commands answer within the handler; fetch_send and fetch_read_body
    // answer later through the manager's callback.
    if (auto s = add_http_immediate(app, "plugin:http|fetch", &fetch_manager::fetch); !s) return s;
    if (auto s = add_http_replied(app, "plugin:http|fetch_send", &fetch_manager::fetch_send); !s) return s;
    if (auto s = add_http_replied(app, "plugin:http|fetch_read_body", &fetch_manager::fetch_read_body); !s) return s;
    if (auto s = add_http_immediate(app, "plugin:http|fetch_cancel", &fetch_manager::fetch_cancel); !s) return s;
    return add_http_immediate(app, "plugin:http|fetch_cancel_body", &fetch_manager::fetch_cancel_body);
}

// The operating-system facts reach the page with the injected bridge object; nothing to register.
status setup_os(application&) { return {}; }

}  // namespace velt::shell
