#pragma once
// The table of plugin command handlers: "plugin:<plugin>|<command>" -> handler. Filled while the
// plugins are set up (main thread, before the loop runs), read-only afterwards.
//
// A handler runs on the main thread with the call's JSON arguments and its reply channel; it must
// answer the channel exactly once, at once or later from any thread (blocking work belongs on a
// task: application::tasks()). The grant is checked by the bridge before a handler is looked up.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "shell/reply.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace velt::shell {

class application;

using plugin_handler = std::function<void(application& app, const json::value& args, reply_channel reply)>;

class plugin_router {
public:
    // Fails when `name` already has a handler or lacks the "plugin:" form.
    status add(std::string name, plugin_handler handler);
    const plugin_handler* find(std::string_view name) const;

private:
    std::map<std::string, plugin_handler, std::less<>> m_handlers;
};

}  // namespace velt::shell
