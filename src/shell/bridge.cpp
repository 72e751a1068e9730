#include "shell/bridge.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "shell/app.hpp"
#include "shell/grant.hpp"
#include "shell/ordered_inbox.hpp"
#include "shell/tasks.hpp"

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

// One call as the page made it, once its text is read.
struct bridge_call {
    std::string name;
    json::value args;  // always an object
};

// What the handler leaves of the arguments (a task command takes them) is put back into `read`.
void route_command(application& app, bridge_call& read, reply_channel reply) {
    command_call call{std::move(read.name), std::move(read.args), std::move(reply), json::value::array()};
    bool handled = false;
    guarded(call.reply, [&] { handled = app.handler() && app.handler()(app, call); });
    if (!handled) call.reply.reject(not_found(call.name));
    read.args = std::move(call.args);
}

// Parses and checks the message {"cmd": <string>, "args": <object>}.
result<bridge_call> read_call(std::string_view message) {
    auto parsed = json::parse_strict(message, k_max_message_depth);
    if (!parsed || !parsed->is_object()) return fail(std::string(k_bad_message_text));
    json::value& call = *parsed;
    auto cmd = call.find("cmd");
    auto args = call.find("args");
    if (cmd == call.end() || !cmd->is_string() || (args != call.end() && !args->is_object()))
        return fail(std::string(k_bad_message_text));
    return bridge_call{cmd->get<std::string>(), args == call.end() ? json::value::object() : std::move(*args)};
}

// Answers a refused call with its text, or hands the call to the plugin table or the command
// handler. What is left of the call stays in `call`.
void route(application& app, result<bridge_call>& call, reply_channel reply) {
    if (!call) {
        reply.reject(call.message());
        return;
    }
    if (call->name.starts_with("plugin:"))
        route_plugin(app, call->name, call->args, std::move(reply));
    else
        route_command(app, *call, std::move(reply));
}

// The call of a message read on the main thread, or its refusal (an untrusted or oversized
// message is refused unread).
result<bridge_call> read_here(std::string_view message, bool trusted) {
    if (!trusted) return fail(std::string(k_untrusted_caller_text));
    if (message.size() > k_max_message_bytes) return fail(std::string(k_too_large_message_text));
    return read_call(message);
}

// A call waiting for its turn in the inbox: the caller's channel and, once read, the call.
struct waiting_call {
    reply_channel reply;
    std::optional<result<bridge_call>> call;
};

// Reads `message` on a worker of the bridge's runner, which no command body uses (a read of a file
// that stalls never holds it); the call takes its place in the inbox now and is routed in turn.
void read_in_task(application& app, std::string message, reply_channel reply) {
    auto waiting = std::make_shared<waiting_call>(waiting_call{std::move(reply), std::nullopt});
    const ordered_inbox::place turn = app.inbox().hold();
    // Answered by the task once the call is read, or with the text of what stopped it (an exception,
    // no thread to run it): either way exactly once, on the main thread.
    reply_channel read_done(app.main(), [&app, waiting, turn](reply_outcome outcome) {
        if (!outcome.ok) waiting->call = fail(std::move(outcome.error));
        app.inbox().fill(turn, [&app, waiting] {
            route(app, *waiting->call, std::move(waiting->reply));
            // What is left (the arguments of a call answered here) is freed by a task: freeing a
            // million values takes a tenth of a second.
            app.bridge_tasks().spawn(reply_channel(), [rest = std::move(*waiting->call)](reply_channel&) {});
        });
    });
    app.bridge_tasks().spawn(std::move(read_done), [waiting, message = std::move(message)](reply_channel& done) {
        waiting->call = read_call(message);
        done.resolve(nullptr);
    });
}

}  // namespace

void handle_bridge_message(application& app, std::string message, bool trusted, reply_channel reply) {
    if (trusted && message.size() > k_max_inline_parse_bytes && message.size() <= k_max_message_bytes) {
        read_in_task(app, std::move(message), std::move(reply));
        return;
    }
    auto waiting = std::make_shared<waiting_call>(waiting_call{std::move(reply), read_here(message, trusted)});
    app.inbox().add([&app, waiting] { route(app, *waiting->call, std::move(waiting->reply)); });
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

std::string reply_text(reply_outcome outcome) { return json::to_ascii_compact(reply_envelope(std::move(outcome))); }

std::string event_script(const std::string& name, const json::value& payload) {
    return "window.__VELT_INTERNALS__&&window.__VELT_INTERNALS__._emit(" + json::to_compact(json::value(name)) + "," +
           json::to_compact(payload) + ")";
}

}  // namespace velt::shell
