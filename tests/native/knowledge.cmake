# The knowledge store (text cache, document registry, folder bindings), the import and recovery
# pipelines and the knowledge commands, the last with the shell's real file-system scope.
velt_native_test(knowledge_store_test SOURCES
  native/knowledge/cache_test.cpp
  native/knowledge/registry_test.cpp
  native/knowledge/registry_binding_test.cpp)
# The crash tables fork a child per cut and flush every write: minutes under the sanitizers on a
# busy machine, so the bound is one that only a hang reaches.
velt_native_test(knowledge_store_crash_test SOURCES
  native/knowledge/crash_test.cpp
  native/knowledge/registry_concurrency_test.cpp
  LABELS integration TIMEOUT 1800)

if(NOT VELT_FUZZ)
  velt_native_test(knowledge_commands_test SOURCES
    native/knowledge/import_test.cpp
    native/knowledge/recovery_test.cpp
    native/knowledge/commands_test.cpp
    LIBS velt_shell)
endif()

# Benchmark, not a test: build in Release and run build/<dir>/tests/knowledge_import_bench [files...].
if(NOT VELT_FUZZ)
  add_executable(knowledge_import_bench EXCLUDE_FROM_ALL native/knowledge/import_bench.cpp)
  target_link_libraries(knowledge_import_bench PRIVATE velt_test_support velt_shell)
endif()
