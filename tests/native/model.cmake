# The managed model: catalogue and file checks, installation against a local HTTPS server, and a
# benchmark program (not a test) for hashing and download throughput.
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
# tests/support/https_test_server.cpp is part of velt_test_support and needs cpp-httplib's
# compile definitions (OpenSSL support) and library.
target_link_libraries(velt_test_support PUBLIC PkgConfig::HTTPLIB)

velt_native_test(model_test
  SOURCES native/model/catalogue_test.cpp native/model/install_test.cpp native/model/writer_test.cpp
    native/model/model_fixture.cpp
  LABELS integration
  LIBS PkgConfig::HTTPLIB
  TIMEOUT 120)

# Run by hand: build/tests/model_benchmark [directory for the 1 GiB files]
add_executable(model_benchmark native/model/model_benchmark.cpp native/model/model_fixture.cpp)
target_link_libraries(model_benchmark PRIVATE velt_test_support)
