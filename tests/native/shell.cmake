# The application shell: dispatcher, bridge and grant, replies/queue/tasks, security policy and
# asset serving, per-user directories, system diagnostics.
velt_native_test(shell_test SOURCES
  native/shell/test_app.cpp
  native/shell/dispatcher_test.cpp
  native/shell/bridge_test.cpp
  native/shell/runtime_test.cpp
  native/shell/policy_test.cpp
  native/shell/diagnostics_test.cpp
  native/shell/startup_test.cpp)
