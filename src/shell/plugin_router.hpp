#pragma once
// The table of plugin command handlers: "plugin:<plugin>|<command>" -> handler. Filled while the
// plugins are set up (main thread, before the loop runs), read-only afterwards.
//
// A handler runs on the main thread with the call's JSON arguments and its reply channel; it must
// answer the channel exactly once, at once or later from any thread (blocking work belongs on a
// task: App::tasks()). The grant is checked by the bridge before a handler is looked up.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "shell/reply.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace velt::shell {

class App;

using PluginHandler = std::function<void(App& app, const json::value& args, ReplyChannel reply)>;

class PluginRouter {
public:
    // Fails when `name` already has a handler or lacks the "plugin:" form.
    status add(std::string name, PluginHandler handler);
    const PluginHandler* find(std::string_view name) const;

private:
    std::map<std::string, PluginHandler, std::less<>> m_handlers;
};

}  // namespace velt::shell
