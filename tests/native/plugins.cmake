# The shell's plugin cores: scope, persistence, page file commands, dialog and drop grants, URL
# scope, OS facts (unit); the loopback HTTP manager against a local test server (integration).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

velt_native_test(plugins_test SOURCES
  native/plugins/fs_scope_test.cpp
  native/plugins/scope_persistence_test.cpp
  native/plugins/file_commands_test.cpp
  native/plugins/dialog_test.cpp
  native/plugins/os_info_test.cpp
  native/plugins/http_scope_test.cpp)

velt_native_test(plugins_http_test SOURCES native/plugins/http_fetch_test.cpp
  LABELS integration
  LIBS PkgConfig::HTTPLIB)
