/*
 * Test fault injection: while a scoped_plan is installed in the global pointer, each check(point)
 * is traced and counted. A point's action fires once its count reaches the action's skip. With no
 * plan, check returns 0.
 */
#include "support/fault.hpp"

#include <atomic>
#include <mutex>

#include <unistd.h>

namespace velt::fault {

struct scoped_plan::state {
    std::map<std::string, action, std::less<>> actions;
    std::map<std::string, std::size_t, std::less<>> hits;
    std::vector<std::string> trace;
    mutable std::mutex mutex;
};

namespace {
// The one process-wide seam; null outside tests.
std::atomic<scoped_plan::state*> g_plan{nullptr};
}  // namespace

int check(std::string_view point) {
    scoped_plan::state* plan = g_plan.load(std::memory_order_acquire);
    if (plan == nullptr) return 0;
    action act;
    {
        std::lock_guard lock(plan->mutex);
        plan->trace.emplace_back(point);
        // operator[] needs a std::string key, and it starts an unseen point's count at 0.
        std::size_t hit = plan->hits[std::string(point)]++;
        auto it = plan->actions.find(point);
        // With skip 2, the first two hits of a point return 0 and the third one acts.
        if (it == plan->actions.end() || hit < it->second.skip) return 0;
        act = it->second;
    }
    // The callback runs after the lock is released, so it can call check or trace without
    // deadlocking on the mutex.
    if (act.run) act.run();
    if (act.crash) ::_exit(k_crash_exit_code);
    return act.error;
}

scoped_plan::scoped_plan(std::map<std::string, action, std::less<>> actions) : m_state(new state) {
    m_state->actions = std::move(actions);
    // The release store pairs with check's acquire load, so a check that sees the plan also sees
    // its actions.
    g_plan.store(m_state, std::memory_order_release);
}

scoped_plan::~scoped_plan() {
    g_plan.store(nullptr, std::memory_order_release);
    delete m_state;
}

std::vector<std::string> scoped_plan::trace() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->trace;
}

}  // namespace velt::fault
