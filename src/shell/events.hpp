#pragma once
// Events from the back end to the page.
//
// `emit` is thread-safe and fire-and-forget: on the main thread the event is handed to the page at
// once, from any other thread it goes through the main_queue (so it keeps its place before a reply
// posted later by the same thread). The platform installs the page delivery; before it does (and
// in headless tests without a recorder) events are dropped, as events sent before the page listens
// are.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace velt::shell {

class main_queue;

class event_sink {
public:
    // Main thread: hands one event to the page.
    using delivery = std::function<void(const std::string& name, const json::value& payload)>;

    explicit event_sink(main_queue& main) : m_main(main) {}

    // Thread-safe.
    void set_delivery(delivery deliver);

    // Thread-safe.
    void emit(std::string name, json::value payload);

private:
    void deliver(const std::string& name, const json::value& payload);

    main_queue& m_main;
    std::mutex m_mutex;
    delivery m_deliver;
};

}  // namespace velt::shell
