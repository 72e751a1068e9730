#pragma once
// Wires the plugins' cores (src/shell/plugins/) into the application: their shared state and the
// set-up step of each plugin, run in registration order while the application is built.
//
//   register_plugin_state(builder);        // the file-system scope and the HTTP manager
//   builder.plugin({"fs", setup_fs}); ...  // see app/run.cpp for the order
//
// The page's file and HTTP commands are answered off the main thread (a task, or the HTTP
// worker); every reply goes through the shell's one FIFO.

#include "shell/app.hpp"
#include "shell/plugins/fs_scope.hpp"
#include "shell/plugins/http_fetch.hpp"

namespace velt::shell {

struct plugin_state {
    explicit plugin_state(std::vector<std::filesystem::path> app_directories) : scope(std::move(app_directories)) {}
    plugins::fs_scope scope;
    plugins::fetch_manager http;
};

// Registers the one plugin_state; the page's static file scope is the application directories.
void register_plugin_state(app_builder& builder);

plugins::fs_scope& file_scope(application& app);

status setup_fs(application& app);
status setup_persisted_scope(application& app);
// `credentials`: the Authorization the shell adds to the page's requests for a loopback port
// (see http_fetch.hpp).
status setup_http(application& app, plugins::authorization_source credentials);
status setup_os(application& app);

}  // namespace velt::shell
