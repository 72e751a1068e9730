#pragma once
// The dialog plugin's one command the page uses: `plugin:dialog|open` with
// {options: {title, directory, multiple, recursive, fileAccessMode}}. A folder pick resolves with
// the picked path, a cancel with null. Only folder selection of one folder is offered (the page
// asks for nothing else); `fileAccessMode` has no meaning on Linux.
//
// With --automation only, the environment variable VELT_TEST_PICK_FOLDER stands in for the user:
// its value is the picked folder (an empty value cancels). WebDriver cannot drive the native dialog.

#include <string>

#include "shell/app.hpp"
#include "support/result.hpp"

namespace velt::shell::dialog {

inline constexpr std::string_view k_open_command = "plugin:dialog|open";
inline constexpr std::string_view k_test_pick_variable = "VELT_TEST_PICK_FOLDER";
inline constexpr std::string_view k_default_title = "Scegli una cartella";

// The dialog plugin's set-up: registers `plugin:dialog|open` with the plugin router.
status setup(application& app);

// Called with every folder the user picked, before the page gets the path. A failure rejects the
// call with its text.
status grant_picked_folder(application& app, const std::string& path, bool recursive);

}  // namespace velt::shell::dialog
