/*
 * Carries back-end events to the page through a delivery function installed at run time. Any
 * thread may call `emit`. On the main thread the event is delivered at once; elsewhere it is
 * posted to the main queue, so delivery always runs on the main thread.
 */
#include "shell/events.hpp"

#include <memory>
#include <utility>

#include "shell/main_queue.hpp"

namespace velt::shell {

void event_sink::set_delivery(delivery deliver) {
    std::lock_guard lock(m_mutex);
    m_deliver = std::move(deliver);
}

// The function is copied under the lock and called outside it, so a delivery that calls
// `set_delivery` cannot deadlock. With no delivery installed, the event is dropped.
void event_sink::deliver(const std::string& name, const json::value& payload) {
    delivery fn;
    {
        std::lock_guard lock(m_mutex);
        fn = m_deliver;
    }
    if (fn) fn(name, payload);
}

void event_sink::emit(std::string name, json::value payload) {
    if (m_main.on_main_thread()) {
        deliver(name, payload);
        return;
    }
    // Name and payload are moved into one shared pair, so copies of the posted closure share them.
    // The closure captures `this`, so the sink must outlive queued events.
    auto event = std::make_shared<std::pair<std::string, json::value>>(std::move(name), std::move(payload));
    m_main.post([this, event] { deliver(event->first, event->second); });
}

}  // namespace velt::shell
