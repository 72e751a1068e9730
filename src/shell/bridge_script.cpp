// The page side of the bridge, injected by the shell at document start into the top frame of its
// own page. It captures the message handler before any page script runs and defines one frozen,
// non-configurable window.__VELT_INTERNALS__:
//   invoke(cmd, args)  -> Promise: the JSON result, or a rejection with one plain text
//   listen(event, fn)  -> Promise of an unlisten function; fn receives {event, id, payload}
//   os                 -> the operating-system facts (frozen)
//   windowLabel        -> "main"
//   _emit(event, payload) -> called by the shell to deliver an event
#include <string>

#include "shell/bridge.hpp"

namespace velt::shell {

namespace {

constexpr const char* k_script_head = R"js((() => {
  'use strict';
  if (window !== window.top || window.__VELT_INTERNALS__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velt;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const text = (e) => (typeof e === 'string' ? e : e && e.message !== undefined ? String(e.message) : String(e));
  const decode = (answer) => {
    let reply;
    try {
      reply = JSON.parse(answer);
    } catch (e) {
      throw 'invalid reply from the shell';
    }
    if (reply && reply.ok === true) return reply.value;
    throw reply && typeof reply.error === 'string' ? reply.error : 'invalid reply from the shell';
  };
  const listeners = new Map();
  let nextId = 1;
  const os = Object.freeze()js";

constexpr const char* k_script_tail = R"js();
  const internals = {
    invoke(cmd, args = {}) {
      let message;
      try {
        message = JSON.stringify({ cmd, args });
      } catch (e) {
        return Promise.reject(text(e));
      }
      // The shell answers with the JSON text of {ok, value} or {ok, error} through the reply's
      // text channel, which arrives here as a rejection whose message is that text; a rejection
      // that carries no such text is the engine's own.
      return post(message).then(decode, (e) => {
        const answer = e && typeof e.message === 'string' ? e.message : null;
        if (answer === null || !answer.startsWith('{"ok":')) throw text(e);
        return decode(answer);
      });
    },
    listen(event, handler) {
      if (typeof handler !== 'function') return Promise.reject('listen: the handler must be a function');
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      const unlisten = () => {
        const forEvent = listeners.get(event);
        if (forEvent) forEvent.delete(id);
      };
      return Promise.resolve(unlisten);
    },
    os,
    windowLabel: 'main',
    _emit(event, payload) {
      const forEvent = listeners.get(event);
      if (!forEvent) return;
      for (const [id, fn] of [...forEvent]) {
        try {
          fn({ event, id, payload });
        } catch (e) {
          console.error(e);
        }
      }
    },
  };
  Object.defineProperty(window, '__VELT_INTERNALS__', {
    value: Object.freeze(internals),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)js";

}  // namespace

std::string bridge_script(const json::value& facts) {
    return std::string(k_script_head) + json::to_compact(facts) + k_script_tail;
}

}  // namespace velt::shell
