#pragma once
// The command bridge between the page and the native side (toolkit-free).
//
// A message is the JSON text {"cmd": <string>, "args": <object>} ("args" may be absent). It is
// answered only when it came from the main view while that shows the app's own origin; then:
//   "plugin:<plugin>|<command>"  -> the grant ("Command {} not allowed by ACL"), then the plugin
//                                   table ("Command {} not found" for a granted name without handler)
//   any other name               -> the command handler; false -> "Command {} not found"
// An exception escaping a handler becomes the call's rejection. Main thread: calls are routed
// there, one at a time, in the order they arrived.
//
// A message up to `k_max_inline_parse_bytes` is parsed on the main thread as it arrives; a longer
// one is parsed by a task of the bridge's own runner (`application::bridge_tasks`, which runs no
// command body, so no blocking file work can hold it) while the main thread goes on with its queue. Each
// call takes its place in the application's inbox on arrival (the trusted flag too is taken then),
// and calls that arrive while an earlier one is still being parsed wait behind it: nothing is routed
// before every call that arrived earlier was (a page load takes its turn the same way, see app.hpp).
// With nothing waiting, a short message is routed inside the call that delivered it. What a long
// call leaves once it is routed (the arguments of a call answered on the main thread) is freed by
// a task as well.
//
// The reply crosses the message handler as the JSON text of an envelope that always resolves on
// the page side: {"ok":true,"value":<json>} or {"ok":false,"error":"<text>"}; the injected script
// parses it (keeping the record's key order) and turns the second into a plain-text rejection.
// A message over `k_max_message_bytes` is refused before it is parsed; one nested deeper than
// `k_max_message_depth` is malformed.

#include <cstddef>
#include <string>
#include <string_view>

#include "shell/reply.hpp"
#include "support/json.hpp"

namespace velt::shell {

class application;

inline constexpr std::string_view k_untrusted_caller_text = "command refused: the page is not the application's own";
inline constexpr std::string_view k_bad_message_text = "invalid command call: expected {\"cmd\": string, \"args\": object}";
// Bounds on what the bridge parses: a longer message is refused unread, a deeper one as soon as the
// parser reaches the limit. The page's largest calls (a chat request with its context) are far
// below both.
inline constexpr std::size_t k_max_message_bytes = 8'388'608;
inline constexpr std::size_t k_max_message_depth = 64;
inline constexpr std::string_view k_too_large_message_text = "invalid command call: message over 8388608 bytes";
// The longest message the main thread parses itself (a few milliseconds at most).
inline constexpr std::size_t k_max_inline_parse_bytes = 65'536;

// Main thread: takes one message of the page (answered exactly once through `reply`).
void handle_bridge_message(application& app, std::string message, bool trusted, reply_channel reply);

json::value reply_envelope(reply_outcome outcome);

// The envelope's JSON text as the page receives it, in ASCII: the page's engine keeps a text that
// arrives with any other byte, and every string parsed out of it, in two bytes a character.
std::string reply_text(reply_outcome outcome);

// The script that hands one event to the page's listeners.
std::string event_script(const std::string& name, const json::value& payload);

// The frozen window.__VELT_INTERNALS__ object, injected at document start into the top frame.
std::string bridge_script(const json::value& os_facts);

}  // namespace velt::shell
