#include "lib.hpp"

#include <cstdlib>

namespace velt {

[[noreturn]] void run() { std::exit(0); }

}  // namespace velt
