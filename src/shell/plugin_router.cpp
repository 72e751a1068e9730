/*
 * Keeps plugin command handlers in a map keyed by full name, and rejects malformed or duplicate
 * names when they are added.
 */
#include "shell/plugin_router.hpp"

#include <utility>

namespace velt::shell {

status plugin_router::add(std::string name, plugin_handler handler) {
    // "plugin:fs|read" passes; "plugin:fs" fails because it has no bar.
    if (!name.starts_with("plugin:") || name.find('|') == std::string::npos)
        return fail("plugin command name must be plugin:<plugin>|<command>: " + name);
    if (m_handlers.contains(name)) return fail("plugin command registered twice: " + name);
    m_handlers.emplace(std::move(name), std::move(handler));
    return {};
}

const plugin_handler* plugin_router::find(std::string_view name) const {
    auto it = m_handlers.find(name);
    return it == m_handlers.end() ? nullptr : &it->second;
}

}  // namespace velt::shell
