#pragma once
// Process entry of the application.

namespace velt {

// Builds and runs the application; never returns (the process ends from inside the event loop).
[[noreturn]] void run();

}  // namespace velt
