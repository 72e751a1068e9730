# Import, recovery and the four knowledge commands, with a real file-system scope.
if(NOT VELT_FUZZ)
  velt_native_test(knowledge_commands_test SOURCES
    native/knowledge_commands/import_test.cpp
    native/knowledge_commands/recovery_test.cpp
    native/knowledge_commands/commands_test.cpp)
endif()

# Benchmark, not a test: build in Release and run build/<dir>/tests/knowledge_import_bench [files...].
if(NOT VELT_FUZZ)
  add_executable(knowledge_import_bench EXCLUDE_FROM_ALL native/knowledge_commands/import_bench.cpp)
  target_link_libraries(knowledge_import_bench PRIVATE velt_test_support)
endif()
