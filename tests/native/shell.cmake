# The application shell and the application built on it (native/app/): dispatcher, bridge and
# grant, replies/queue/tasks, security policy and asset serving, per-user directories and the
# profile lock.
velt_native_test(shell_test SOURCES
  native/shell/test_app.cpp
  native/app/command_table_test.cpp
  native/app/run_test.cpp
  native/shell/bridge_test.cpp
  native/shell/bridge_order_test.cpp
  native/shell/ordered_inbox_test.cpp
  native/shell/grant_test.cpp
  native/shell/dialog_command_test.cpp
  native/shell/reply_test.cpp
  native/shell/main_queue_test.cpp
  native/shell/tasks_test.cpp
  native/shell/events_test.cpp
  native/shell/serve_test.cpp
  native/shell/context_test.cpp
  native/shell/app_directories_test.cpp
  native/shell/profile_lock_test.cpp
  native/shell/app_test.cpp
  native/shell/plugin_setup_test.cpp
  LIBS velt_shell)
velt_native_test(assets_test SOURCES native/shell/assets_test.cpp LIBS velt_shell)

# The shell's plugin cores: scope, persistence, page file commands, dialog and drop grants, URL
# scope, OS facts (unit); the loopback HTTP manager against a local test server (integration).
velt_native_test(plugins_test SOURCES
  native/shell/plugins/fs_scope_test.cpp
  native/shell/plugins/scope_persistence_test.cpp
  native/shell/plugins/file_commands_test.cpp
  native/shell/plugins/dialog_test.cpp
  native/shell/plugins/os_info_test.cpp
  native/shell/plugins/http_scope_test.cpp
  LIBS velt_shell)

velt_native_test(plugins_http_test SOURCES native/shell/plugins/http_fetch_test.cpp
  LABELS integration
  LIBS velt_shell PkgConfig::HTTPLIB)

# The application with a DOCX whose read stalls: the other calls are answered meanwhile.
velt_native_test(stall_test SOURCES
  native/shell/test_app.cpp
  native/app/command_table_stall_test.cpp
  LIBS velt_shell)
