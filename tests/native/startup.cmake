# Start-up benchmark, not a test (not built by default): build the target startup_bench in Release
# and run build/<dir>/tests/startup_bench under xvfb-run (options at the top of its source). It
# times velt_local beside startup_floor, a minimal GTK + WebKitGTK program.
pkg_check_modules(X11 IMPORTED_TARGET x11)
if(NOT VELT_FUZZ AND X11_FOUND)
  add_executable(startup_floor EXCLUDE_FROM_ALL bench/startup_floor.cpp)
  target_link_libraries(startup_floor PRIVATE PkgConfig::WEBKIT)
  add_executable(startup_bench EXCLUDE_FROM_ALL bench/startup_bench.cpp)
  target_link_libraries(startup_bench PRIVATE PkgConfig::X11 util)
  # --grown runs tests/bench/grown_profile.mjs from the source tree.
  target_compile_definitions(startup_bench PRIVATE VELT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(startup_bench startup_floor velt_local)
endif()
