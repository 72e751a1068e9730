# The knowledge store: text cache, document registry, folder bindings and their shared helpers.
velt_native_test(knowledge_store_test SOURCES
  native/knowledge/paths_test.cpp
  native/knowledge/cache_test.cpp
  native/knowledge/registry_test.cpp
  native/knowledge/binding_test.cpp)
velt_native_test(knowledge_store_crash_test SOURCES
  native/knowledge/crash_test.cpp
  native/knowledge/concurrency_test.cpp
  LABELS integration TIMEOUT 600)
