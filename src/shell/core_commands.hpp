#pragma once
// The shell's own built-in commands that the page may call (granted "app" commands): the product
// name, version and identifier from the application context. Registered by app_builder::build
// before the application's plugins.

#include "support/result.hpp"

namespace velt::shell {

class application;

status register_core_commands(application& app);

}  // namespace velt::shell
