#pragma once
// Native task dialogs for the launch-time update prompt and its error reports. Where the system
// has no task dialog (every system but Windows, or a Windows without comctl32 version 6) the
// call fails with an error that starts with kTaskDialogUnavailable, and the caller falls back to
// the window shell's plain message dialog.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvalet::selfupdate {

inline constexpr const char* kTaskDialogUnavailable = "TaskDialog 不可用";

// Button identifiers and results of the dialogs.
inline constexpr std::int32_t kButtonUpdateNow = 1001;
inline constexpr std::int32_t kButtonLater = 1002;
inline constexpr std::int32_t kButtonAcknowledge = 1001;
inline constexpr std::int32_t kDialogCancelled = 2;  // Esc or the close box

// The system's stock icons, as the task dialog takes them.
inline constexpr int kWarningIcon = -1;
inline constexpr int kErrorIcon = -2;
inline constexpr int kInformationIcon = -3;
// The application icon's resource identifier in the client's executable.
inline constexpr int kAppIconResource = 3;

// The answers of the update prompt, compared by the update flow.
inline constexpr const char* kAnswerUpdateNow = "现在更新";
inline constexpr const char* kAnswerLater = "稍后";

struct taskDialogButton {
    std::int32_t ID = 0;
    std::string Text;
};

struct TaskDialogContent {
    std::string windowTitle;
    std::string mainInstruction;
    std::string content;
    std::string footer;  // empty for none
    bool useAppIcon = false;
    int mainIcon = 0;    // used when useAppIcon is not set; 0 for none
    int footerIcon = 0;  // 0 for none
    std::vector<taskDialogButton> buttons;
    std::int32_t defaultButton = 0;
    // Called with the dialog's window once it exists (tests press a button from here).
    std::function<void(void* dialogWindow)> onCreated;
};

TaskDialogContent updateTaskDialogContent(const std::string& currentVersion, const std::string& newVersion,
                                          const std::string& notes);
TaskDialogContent errorTaskDialogContent(const std::string& title, const std::string& text);

// "现在更新" for 1001, "稍后" for 1002 or a cancelled dialog; an error for anything else.
base::Result<std::string> updateAnswerFromButton(std::int32_t button);

// Shows the dialog and returns the pressed button's identifier.
base::Result<std::int32_t> showTaskDialog(const TaskDialogContent& dialog);
base::Result<std::string> showUpdateTaskDialog(const std::string& currentVersion, const std::string& newVersion,
                                               const std::string& notes);
base::Status showErrorTaskDialog(const std::string& title, const std::string& text);

// The error says that no task dialog can be shown on this system.
bool isTaskDialogUnavailable(const base::Error& error);

#ifdef _WIN32
// The window class of the client's main window, which owns the dialogs.
inline constexpr const wchar_t* kMainWindowClass = L"CorvaletMainWindow";
// The client's main window (a HWND) when it is visible and not minimised; null otherwise.
void* findOwnerWindow();
// showTaskDialog with TaskDialogIndirect looked up in this library (normally comctl32.dll).
base::Result<std::int32_t> showTaskDialogFromLibrary(const TaskDialogContent& dialog, const wchar_t* library);
#endif

}  // namespace corvalet::selfupdate
