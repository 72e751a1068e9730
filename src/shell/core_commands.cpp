#include "shell/core_commands.hpp"

#include <string>

namespace velt::shell {

namespace {

// A command that answers one text of the context.
template <std::string_view ProductInfo::*Field>
void product_text(App& app, const json::value&, ReplyChannel reply) {
    reply.resolve(std::string(app.context().product.*Field));
}

}  // namespace

status register_core_commands(App& app) {
    if (auto s = app.plugins().add("plugin:app|name", product_text<&ProductInfo::name>); !s) return s;
    if (auto s = app.plugins().add("plugin:app|version", product_text<&ProductInfo::version>); !s) return s;
    return app.plugins().add("plugin:app|identifier", product_text<&ProductInfo::identifier>);
}

}  // namespace velt::shell
