#pragma once
// The window's native dialogs: a yes/no question, an error message and a folder picker. Each runs
// modally on the UI thread, owned by the given window.

#include <windows.h>

#include <string>

#include "base/error.h"

namespace corvalet::platform {

// TaskDialogIndirect where comctl32 6 is loaded (the program's manifest asks for it), else a
// message box.
bool askQuestionDialog(HWND owner, const std::string& title, const std::string& message);
void showErrorDialog(HWND owner, const std::string& title, const std::string& message);

// The chosen folder, or an empty text when the user cancelled. startDir, when it exists, is where
// the dialog opens.
base::Result<std::string> pickFolderDialog(HWND owner, const std::string& title, const std::string& startDir);

}  // namespace corvalet::platform
