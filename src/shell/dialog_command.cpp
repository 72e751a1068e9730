/*
 * Serves `plugin:dialog|open`. The arguments are read into `open_options`, and anything but a
 * single-folder pick is refused. A path then comes either from the test environment variable,
 * under automation, or from the backend's asynchronous folder picker. `answer` grants the picked
 * folder to the file scope before the page receives the path, so the page never gets a folder it
 * cannot read.
 */
#include "shell/dialog_command.hpp"
#include "shell/plugin_setup.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "shell/app_directories.hpp"
#include "shell/platform/platform.hpp"

namespace velt::shell::dialog {

namespace {

// Defaults used when `options` is absent or null: the default title and every flag false.
struct open_options {
    std::string title{k_default_title};
    bool directory = false;
    bool multiple = false;
    bool recursive = false;
};

// A title of another type is ignored. Each flag counts only as a JSON boolean true, so "true" or 1
// leave it false.
result<open_options> read_options(const json::value& args) {
    open_options o;
    auto it = args.find("options");
    if (it == args.end() || it->is_null()) return o;
    if (!it->is_object()) return fail("invalid args `options` for command `open`: expected an object");
    const json::value& options = *it;
    if (auto t = options.find("title"); t != options.end() && t->is_string()) o.title = t->get<std::string>();
    auto flag = [&](const char* key) {
        auto f = options.find(key);
        return f != options.end() && f->is_boolean() && f->get<bool>();
    };
    o.directory = flag("directory");
    o.multiple = flag("multiple");
    o.recursive = flag("recursive");
    return o;
}

// A missing pick resolves with null, which the page treats as a cancel. A failed grant rejects
// with the grant's text, and the path is resolved only after the grant succeeds.
void answer(application& app, reply_channel& reply, const std::optional<std::string>& picked, bool recursive) {
    if (!picked) {
        reply.resolve(nullptr);
        return;
    }
    if (auto granted = grant_picked_folder(app, *picked, recursive); !granted) {
        reply.reject(granted.message());
        return;
    }
    reply.resolve(*picked);
}

void open(application& app, const json::value& args, reply_channel reply) {
    auto options = read_options(args);
    if (!options) {
        reply.reject(options.message());
        return;
    }
    // Because absent options leave `directory` false, a call without options is rejected here as
    // well.
    if (!options->directory || options->multiple) {
        reply.reject("the dialog offers the choice of one folder only");
        return;
    }
    // The variable is consulted only with automation on. An unset variable falls through to the
    // real dialog, while an empty one cancels.
    if (app.automation()) {
        if (auto test_pick = process_env(k_test_pick_variable)) {
            answer(app, reply, test_pick->empty() ? std::nullopt : std::optional<std::string>(*test_pick),
                   options->recursive);
            return;
        }
    }
    // Without a backend, as in headless runs, no dialog can be shown.
    platform::backend* backend = app.backend();
    if (backend == nullptr) {
        reply.reject("no folder dialog available");
        return;
    }
    // Moving the channel into a shared_ptr lets the callback hold it by copy while every copy
    // answers through the same channel. The callback also captures `app` by reference, so the
    // application must outlive the pick.
    auto shared = std::make_shared<reply_channel>(std::move(reply));
    const bool recursive = options->recursive;
    backend->pick_folder(options->title, [&app, shared, recursive](std::optional<std::string> picked) {
        answer(app, *shared, picked, recursive);
    });
}

}  // namespace

status setup(application& app) { return app.plugins().add(std::string(k_open_command), open); }

// A recursive pick grants the folder and everything below it; otherwise the grant is flat.
status grant_picked_folder(application& app, const std::string& path, bool recursive) {
    // The scope's change listener saves .persisted-scope.
    return file_scope(app).grant(path, recursive ? plugins::grant_kind::recursive : plugins::grant_kind::flat);
}

}  // namespace velt::shell::dialog
