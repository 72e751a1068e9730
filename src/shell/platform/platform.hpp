#pragma once
// The small platform interface of the shell. This header is toolkit-free; the GTK 3 / WebKitGTK
// implementation is in gtk_backend.cpp (a WKWebView port would be one more implementation).
//
// Calling sequence (main thread only): init -> run_loop (calls hooks.ready at the first turn of the
// loop; the caller then creates the window) -> ... -> quit -> run_loop returns.
// `wake` is the only thread-safe member: it schedules a main_queue drain on the loop.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"
#include "shell/reply.hpp"
#include "shell/serve.hpp"

namespace velt::shell {
class main_queue;
}

namespace velt::shell::platform {

struct backend_hooks {
    // Answers a request for an app URL (any thread the toolkit uses for it: the main thread here).
    std::function<result<served_asset>(std::string_view uri)> serve;
    // One bridge message: its text, whether it came from the main view while it shows the app's
    // own origin, and the reply channel.
    std::function<void(std::string message, bool trusted, reply_channel reply)> message;
    // The loop's first turn.
    std::function<void()> ready;
    // The window is closing (the exit request); the loop quits right after.
    std::function<void()> exit_requested;
    // The main view started loading a page (the first load, a reload or a navigation).
    std::function<void()> page_load_started;
    // Files or folders were dropped on the window (local paths).
    std::function<void(std::vector<std::string> paths)> files_dropped;
};

struct backend_options {
    bool automation = false;                     // WebDriver may drive the window
    std::filesystem::path web_data_dir;          // the web view's storage
    std::filesystem::path web_cache_dir;
    std::vector<std::string> allowed_origins;    // top-level pages the window may show
    bool page_console_to_stdout = false;         // the page's console messages go to standard output
};

struct window_spec {
    const window_config* config = nullptr;
    std::span<const std::uint8_t> icon_rgba;
    std::string url;            // the first page
    std::string bridge_script;  // injected at document start into the top frame
};

class backend {
public:
    virtual ~backend() = default;
    // Initialises the toolkit and the web context; fails without a display.
    virtual status init(const backend_options& options) = 0;
    virtual status create_window(const window_spec& spec) = 0;
    // Runs `script` in the main view when it shows the app's origin; otherwise drops it.
    virtual void evaluate_in_page(const std::string& script) = 0;
    // The native folder picker, modal to the window; `done` gets the path or nullopt (cancelled).
    virtual void pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) = 0;
    virtual void run_loop() = 0;
    virtual void quit() = 0;
    // Thread-safe.
    virtual void wake() = 0;
};

std::unique_ptr<backend> make_gtk_backend(main_queue& main, backend_hooks hooks);

}  // namespace velt::shell::platform
