# The managed model: catalogue and file checks, installation against a local HTTPS server, the
# download writer, and a benchmark program (not a test) for hashing and download throughput. The
# local inference server: the process layer, the owned runtime and the readiness wait.

velt_native_test(model_test
  SOURCES native/model/manager_test.cpp native/model/manager_types_test.cpp native/model/manager_install_test.cpp
    native/model/download_writer_test.cpp native/model/model_fixture.cpp
  LABELS integration
  LIBS PkgConfig::HTTPLIB)

# Benchmark, not a test (not built by default): build the target model_manager_bench in Release and
# run build/<dir>/tests/model_manager_bench [directory for the 1 GiB files].
if(NOT VELT_FUZZ)
  add_executable(model_manager_bench EXCLUDE_FROM_ALL native/model/manager_bench.cpp native/model/model_fixture.cpp)
  target_link_libraries(model_manager_bench PRIVATE velt_test_support)
endif()

# Stand-in `llama-server`, built beside the test executables (never installed as the sidecar).
add_executable(stand_in_llama_server support/stand_in_llama_server.cpp)
set_target_properties(stand_in_llama_server PROPERTIES OUTPUT_NAME llama-server)
target_include_directories(stand_in_llama_server PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(stand_in_llama_server PRIVATE
  velt_core PkgConfig::HTTPLIB nlohmann_json::nlohmann_json Threads::Threads)

add_executable(runtime_test_child native/model/runtime_process_child.cpp)
target_include_directories(runtime_test_child PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(runtime_test_child PRIVATE velt_core)

velt_native_test(process_test SOURCES native/model/runtime_process_test.cpp)
target_compile_definitions(process_test PRIVATE VELT_TEST_CHILD="$<TARGET_FILE:runtime_test_child>")
add_dependencies(process_test runtime_test_child)

velt_native_test(runtime_unit_test SOURCES native/model/runtime_test.cpp LIBS PkgConfig::HTTPLIB)
target_compile_definitions(runtime_unit_test PRIVATE
  VELT_STAND_IN="$<TARGET_FILE:stand_in_llama_server>")
add_dependencies(runtime_unit_test stand_in_llama_server)

# Starts servers on 127.0.0.1:18080: never beside another test that uses the port. Asks them
# through the page's HTTP commands, so it links the shell.
velt_native_test(runtime_port_test
  SOURCES native/model/runtime_port_test.cpp
  LABELS integration
  RESOURCE_LOCK port18080
  LIBS velt_shell PkgConfig::HTTPLIB)
target_compile_definitions(runtime_port_test PRIVATE
  VELT_STAND_IN_DIR="$<TARGET_FILE_DIR:stand_in_llama_server>")
add_dependencies(runtime_port_test stand_in_llama_server)
