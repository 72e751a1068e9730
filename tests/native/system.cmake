# The machine facts of the diagnostics report, read from fixture files and from this machine.
velt_native_test(system_test SOURCES native/system/diagnostics_test.cpp)
