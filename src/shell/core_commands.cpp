/*
 * Registers the three built-in "app" commands with the plugin router. Each handler is one
 * instantiation of `product_text` bound to a product field, ignores its arguments and resolves
 * with that field's text.
 */
#include "shell/core_commands.hpp"

#include <string>

#include "shell/app.hpp"

namespace velt::shell {

namespace {

// A command that answers one text of the context.
template <std::string_view product_info::*Field>
void product_text(application& app, const json::value&, reply_channel reply) {
    // The string_view field is copied into a std::string before it is handed to the reply.
    reply.resolve(std::string(app.context().product.*Field));
}

}  // namespace

// Stops at the first failed registration and returns its status; any command already added stays
// registered.
status register_core_commands(application& app) {
    if (auto s = app.plugins().add("plugin:app|name", product_text<&product_info::name>); !s) return s;
    if (auto s = app.plugins().add("plugin:app|version", product_text<&product_info::version>); !s) return s;
    return app.plugins().add("plugin:app|identifier", product_text<&product_info::identifier>);
}

}  // namespace velt::shell
