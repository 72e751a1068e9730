# Import, recovery and the four knowledge commands, with a real file-system scope.
if(NOT VELT_FUZZ)
  velt_native_test(knowledge_commands_test SOURCES
    native/knowledge_commands/import_test.cpp
    native/knowledge_commands/recovery_test.cpp
    native/knowledge_commands/commands_test.cpp)
endif()
