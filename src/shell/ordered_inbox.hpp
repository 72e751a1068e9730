#pragma once
// The main thread's inbox: steps that run one after another in the order they were added.
//
// A step is added ready (`add`) or as a place held for it (`hold`, then `fill` once it is known,
// e.g. when work on another thread has finished): every step added after a held place waits until
// that place is filled and has run. With nothing waiting, `add` runs its step at once. A step that
// adds another (or fills a place) does not run it inside itself: it runs next, in order.
//
// The bridge routes every call of the page through here, so a call whose parse runs elsewhere holds
// back the calls that arrive after it. Main thread.

#include <cstdint>
#include <deque>
#include <functional>

namespace velt::shell {

class ordered_inbox {
public:
    using step = std::function<void()>;
    using place = std::uint64_t;

    // Runs `fn` now when nothing waits, else after every step added before it.
    void add(step fn);
    // Holds the next place in the order.
    place hold();
    // Gives the held place its step; it runs as soon as every earlier step has.
    void fill(place at, step fn);
    // True when no step waits (held or behind a held place).
    bool empty() const { return m_steps.empty(); }

private:
    struct entry {
        place at;
        step fn;  // empty while held
    };

    void run_ready();

    std::deque<entry> m_steps;
    place m_next = 0;
    bool m_running = false;
};

}  // namespace velt::shell
