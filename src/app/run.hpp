#pragma once
// The application's process entry and its run-event callback.
//
// `run` builds the application in a fixed order (builder, the shared state, the plugins, the one
// command handler, the context on its own 8 MiB thread, the profile's lock, the build) and runs
// the event loop; it never returns. A start on a profile that another Velt holds stops there,
// before any window or plugin exists, with "Velt è già aperto su questo profilo" (status 101).
// Main thread.

#include <functional>

#include "shell/app.hpp"
#include "support/result.hpp"

namespace velt::app {

// Builds and runs the application; never returns (the process ends from inside the event loop).
[[noreturn]] void run();

// Runs `build` on a one-off thread named "velt-context" with an 8 MiB stack, joined at once, and
// returns the context it built. If the thread cannot be made, or `build` fails or throws, the
// process stops (status 101) with one line on standard error that says why.
using context_builder = std::function<result<shell::app_context>()>;
shell::app_context build_context_on_thread(const context_builder& build);

// The run-event callback: acts on the exit event only. Main thread.
void on_run_event(shell::application& app, const shell::run_event& event);

// The shared state, registered before the plugins: the managed_runtime first, the model download
// slot, the plugins' file scope and HTTP manager.
void register_shared_state(shell::app_builder& builder);

}  // namespace velt::app
