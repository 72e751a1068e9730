#include "shell/bridge.hpp"


#include <exception>
#include <utility>

#include "shell/app.hpp"
#include "shell/grant.hpp"

namespace velt::shell {

namespace {

std::string not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

template <class F>
void guarded(reply_channel& reply, F&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        reply.reject(e.what());
    } catch (...) {
        reply.reject("command failed with an unknown exception");
    }
}

void route_plugin(application& app, const std::string& name, const json::value& args, reply_channel reply) {
    if (auto allowed = grant::check(name, app.context().window.label); !allowed) {
        reply.reject(allowed.message());
        return;
    }
    const plugin_handler* handler = app.plugins().find(name);
    if (handler == nullptr) {
        reply.reject(not_found(name));
        return;
    }
    // The handler takes the channel; if it throws, the channel it holds rejects as it unwinds.
    guarded(reply, [&] { (*handler)(app, args, std::move(reply)); });
}

void route_command(application& app, std::string name, json::value args, reply_channel reply) {
    command_call call{std::move(name), std::move(args), std::move(reply), json::value::array()};
    bool handled = false;
    guarded(call.reply, [&] { handled = app.handler() && app.handler()(app, call); });
    if (!handled) call.reply.reject(not_found(call.name));
}

}  // namespace

void handle_bridge_message(application& app, std::string_view message, bool trusted, reply_channel reply) {
    if (!trusted) {
        reply.reject(std::string(k_untrusted_caller_text));
        return;
    }
    if (message.size() > k_max_message_bytes) {
        reply.reject(std::string(k_too_large_message_text));
        return;
    }
    auto parsed = json::parse_strict(message, k_max_message_depth);
    if (!parsed || !parsed->is_object()) {
        reply.reject(std::string(k_bad_message_text));
        return;
    }
    json::value& call = *parsed;
    auto cmd = call.find("cmd");
    auto args = call.find("args");
    if (cmd == call.end() || !cmd->is_string() || (args != call.end() && !args->is_object())) {
        reply.reject(std::string(k_bad_message_text));
        return;
    }
    std::string name = cmd->get<std::string>();
    json::value arguments = args == call.end() ? json::value::object() : std::move(*args);
    if (name.starts_with("plugin:"))
        route_plugin(app, name, arguments, std::move(reply));
    else
        route_command(app, std::move(name), std::move(arguments), std::move(reply));
}

json::value reply_envelope(reply_outcome outcome) {
    json::value envelope = json::value::object();
    envelope["ok"] = outcome.ok;
    if (outcome.ok)
        envelope["value"] = std::move(outcome.value);
    else
        envelope["error"] = std::move(outcome.error);
    return envelope;
}

std::string event_script(const std::string& name, const json::value& payload) {
    return "window.__VELT_INTERNALS__&&window.__VELT_INTERNALS__._emit(" + json::to_compact(json::value(name)) + "," +
           json::to_compact(payload) + ")";
}

}  // namespace velt::shell
