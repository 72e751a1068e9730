velt_native_test(support_test SOURCES
  native/support/json_test.cpp
  native/support/sha256_test.cpp
  native/support/text_test.cpp
  native/support/files_test.cpp)
velt_native_test(assets_test SOURCES native/shell/assets_test.cpp)
