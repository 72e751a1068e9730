#pragma once
// Fault injection for crash and failure tests of the knowledge store.
//
// Every write step of the store calls `check("<point>")` right before its system call. With no
// plan installed (production) that is one relaxed atomic load and returns 0. A test installs a
// plan with `scoped_plan`; for a point named in it the check then either returns an errno value
// (the caller treats it exactly like a failure of the system call) or ends the process at once
// with `_exit(k_crash_exit_code)`, leaving the disk as a power cut at that instant would (no clean-up,
// no destructors). A plan may also run a function of the test at a point, before any failure or
// crash there (to act at that instant as another process would). Every point passed is also
// recorded, in order, so a test can first trace an operation and then fail or crash it at each
// point it reached.
//
// Thread-safety: `check` may be called from any thread; install and remove plans only while no
// store operation runs.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velt::fault {

inline constexpr int k_crash_exit_code = 86;

struct action {
    int error = 0;        // errno to fail with (when not crashing)
    bool crash = false;   // end the process instead
    std::size_t skip = 0; // let this many hits pass before acting
    std::function<void()> run = {};  // runs first, outside the plan's lock (it may pass points)
};

// 0 when the point passes; otherwise the errno the caller must fail with.
int check(std::string_view point);

class scoped_plan {
public:
    explicit scoped_plan(std::map<std::string, action, std::less<>> actions = {});
    ~scoped_plan();
    scoped_plan(const scoped_plan&) = delete;
    scoped_plan& operator=(const scoped_plan&) = delete;

    // The points passed so far, in order (repeats included).
    std::vector<std::string> trace() const;

    struct state;

private:
    state* m_state;
};

}  // namespace velt::fault
