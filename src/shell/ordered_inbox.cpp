/*
 * Steps wait in a deque tagged with increasing places. run_ready pops and runs steps from the
 * front only while the front has its step, so one held place blocks every step behind it.
 */
#include "shell/ordered_inbox.hpp"

#include <algorithm>
#include <utility>

namespace velt::shell {

void ordered_inbox::add(step fn) {
    m_steps.push_back(entry{m_next++, std::move(fn)});
    run_ready();
}

ordered_inbox::place ordered_inbox::hold() {
    m_steps.push_back(entry{m_next, {}});
    return m_next++;
}

void ordered_inbox::fill(place at, step fn) {
    auto it = std::find_if(m_steps.begin(), m_steps.end(), [at](const entry& e) { return e.at == at; });
    // A place not in the deque, whether unknown or already run, is ignored.
    if (it == m_steps.end()) return;
    it->fn = std::move(fn);
    run_ready();
}

void ordered_inbox::run_ready() {
    if (m_running) return;  // the step that runs now is inside this loop: the loop takes the rest in turn
    struct running {
        bool& flag;
        explicit running(bool& f) : flag(f) { flag = true; }
        ~running() { flag = false; }
    } guard(m_running);
    while (!m_steps.empty() && m_steps.front().fn) {
        // The step is moved out and popped before it runs, so a step it adds lands behind the
        // rest.
        step fn = std::move(m_steps.front().fn);
        m_steps.pop_front();
        fn();
    }
}

}  // namespace velt::shell
