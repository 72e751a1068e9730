# DOCX text extraction: unit tests, the benchmark and the fuzz target.

velt_native_test(docx_extract_test SOURCES native/docx/extract_test.cpp)

if(VELT_FUZZ)
  add_executable(docx_extract_fuzz native/docx/extract_fuzz.cpp)
  target_link_libraries(docx_extract_fuzz PRIVATE velt_test_support)
  target_link_options(docx_extract_fuzz PRIVATE -fsanitize=fuzzer)
  add_executable(docx_fuzz_seeds native/docx/extract_fuzz_seeds.cpp)
  target_link_libraries(docx_fuzz_seeds PRIVATE velt_test_support)
  add_dependencies(velt_fuzz_targets docx_extract_fuzz docx_fuzz_seeds)

  set(docx_corpus "${CMAKE_CURRENT_BINARY_DIR}/docx_fuzz_corpus")
  add_test(NAME docx_fuzz_seeds COMMAND docx_fuzz_seeds "${docx_corpus}")
  set_tests_properties(docx_fuzz_seeds PROPERTIES LABELS fuzz FIXTURES_SETUP docx_fuzz_corpus)
  # Fails on any crash, sanitizer report, leak, time-out (10 s per input) or 2 GiB of memory.
  add_test(NAME docx_extract_fuzz
    COMMAND docx_extract_fuzz -max_total_time=120 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
            "-dict=${CMAKE_CURRENT_SOURCE_DIR}/native/docx/extract_fuzz.dict" "${docx_corpus}")
  set_tests_properties(docx_extract_fuzz PROPERTIES LABELS fuzz FIXTURES_REQUIRED docx_fuzz_corpus TIMEOUT 400)
endif()

# Benchmark, not a test (not built by default): configure with -DCMAKE_BUILD_TYPE=RelWithDebInfo,
# build the target docx_extract_bench and run <build>/tests/docx_extract_bench (options at the top of
# its source).
if(NOT VELT_FUZZ)
  add_executable(docx_extract_bench EXCLUDE_FROM_ALL native/docx/extract_bench.cpp)
  target_link_libraries(docx_extract_bench PRIVATE velt_test_support)
endif()
