# The shared helpers: JSON, SHA-256, UTF-8 text, files, lexical path checks, UUIDs, the strict
# record reader and the file-system operations with their fault points.
velt_native_test(support_test SOURCES
  native/support/json_test.cpp
  native/support/sha256_test.cpp
  native/support/text_test.cpp
  native/support/files_test.cpp
  native/support/paths_test.cpp
  native/support/uuid_test.cpp
  native/support/json_record_test.cpp
  native/support/fsops_test.cpp)

# The strict parse on messages of the bridge's largest size, and how long such a message holds the
# main thread when it goes through the bridge of a headless application (Release: build the target
# json_parse_bench and run <build>/tests/json_parse_bench; options at the top of its source).
if(NOT VELT_FUZZ)
  add_executable(json_parse_bench EXCLUDE_FROM_ALL native/support/json_parse_bench.cpp)
  target_link_libraries(json_parse_bench PRIVATE velt_test_support velt_shell)
endif()
