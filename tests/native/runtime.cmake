# The local inference server: the process layer, the owned runtime and the readiness wait.

# The stand-in server is a program of its own, not part of the shared test-support library.
get_target_property(_velt_support_sources velt_test_support SOURCES)
list(FILTER _velt_support_sources EXCLUDE REGEX "stand_in_llama_server\\.cpp$")
set_property(TARGET velt_test_support PROPERTY SOURCES ${_velt_support_sources})

if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()

# Stand-in `llama-server`, built beside the test executables (never installed as the sidecar).
add_executable(stand_in_llama_server support/stand_in_llama_server.cpp)
set_target_properties(stand_in_llama_server PROPERTIES OUTPUT_NAME llama-server)
target_link_libraries(stand_in_llama_server PRIVATE
  PkgConfig::HTTPLIB nlohmann_json::nlohmann_json Threads::Threads)

add_executable(runtime_test_child native/runtime/test_child.cpp)

velt_native_test(process_test SOURCES native/runtime/process_test.cpp)
target_compile_definitions(process_test PRIVATE VELT_TEST_CHILD="$<TARGET_FILE:runtime_test_child>")
add_dependencies(process_test runtime_test_child)


velt_native_test(runtime_unit_test SOURCES native/runtime/runtime_unit_test.cpp LIBS PkgConfig::HTTPLIB)
target_compile_definitions(runtime_unit_test PRIVATE
  VELT_STAND_IN="$<TARGET_FILE:stand_in_llama_server>")
add_dependencies(runtime_unit_test stand_in_llama_server)

# Starts servers on 127.0.0.1:18080: never beside another test that uses the port.
velt_native_test(runtime_port_test
  SOURCES native/runtime/runtime_port_test.cpp
  LABELS integration
  RESOURCE_LOCK port18080
  LIBS PkgConfig::HTTPLIB)
target_compile_definitions(runtime_port_test PRIVATE
  VELT_STAND_IN_DIR="$<TARGET_FILE_DIR:stand_in_llama_server>")
add_dependencies(runtime_port_test stand_in_llama_server)
