# DOCX text extraction: unit tests, the fixture builder's zlib, the benchmark and the fuzz target.
find_package(ZLIB REQUIRED)
target_link_libraries(velt_test_support PUBLIC ZLIB::ZLIB)

velt_native_test(docx_extract_test SOURCES native/docx/docx_extract_test.cpp)
