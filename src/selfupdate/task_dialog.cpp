// The contents of the two task dialogs and the meaning of their buttons; the same on every system.

#include "selfupdate/task_dialog.h"

#include "selfupdate/notes.h"

namespace corvalet::selfupdate {

namespace {
constexpr const char* kWindowTitle = "Corvalet";
}

TaskDialogContent updateTaskDialogContent(const std::string& currentVersion, const std::string& newVersion,
                                          const std::string& notes) {
    TaskDialogContent dialog;
    dialog.windowTitle = kWindowTitle;
    dialog.mainInstruction = updateDialogInstruction(newVersion);
    dialog.content = updateDialogContent(currentVersion, notes);
    dialog.footer = "更新时客户端会关闭，装完会自动重新打开。";
    dialog.useAppIcon = true;
    dialog.footerIcon = kInformationIcon;
    dialog.buttons = {{kButtonUpdateNow, "立即更新"}, {kButtonLater, "稍后提醒"}};
    // Postponing is the default, so pressing Enter straight away does not start the update.
    dialog.defaultButton = kButtonLater;
    return dialog;
}

TaskDialogContent errorTaskDialogContent(const std::string& title, const std::string& text) {
    TaskDialogContent dialog;
    dialog.windowTitle = kWindowTitle;
    dialog.mainInstruction = title;
    dialog.content = text;
    // Takes effect because useAppIcon keeps its default of false.
    dialog.mainIcon = kErrorIcon;
    // This identifier has the same value as kButtonUpdateNow (1001), so the result of an error
    // dialog must not go through updateAnswerFromButton, which would read it as consent to update.
    dialog.buttons = {{kButtonAcknowledge, "知道了"}};
    dialog.defaultButton = kButtonAcknowledge;
    return dialog;
}

base::Result<std::string> updateAnswerFromButton(std::int32_t button) {
    if (button == kButtonUpdateNow) return std::string(kAnswerUpdateNow);
    // Closing the dialog or pressing Esc counts as postponing.
    if (button == kButtonLater || button == kDialogCancelled) return std::string(kAnswerLater);
    return base::fail(base::errorf("TaskDialog 返回了意料之外的按钮编号 %d", {button}));
}

base::Result<std::string> showUpdateTaskDialog(const std::string& currentVersion, const std::string& newVersion,
                                               const std::string& notes) {
    // A failure to show the dialog is passed on to the caller, who can test it with
    // isTaskDialogUnavailable.
    std::int32_t button = CV_TRY(showTaskDialog(updateTaskDialogContent(currentVersion, newVersion, notes)));
    return updateAnswerFromButton(button);
}

base::Status showErrorTaskDialog(const std::string& title, const std::string& text) {
    // The pressed button is dropped; only a failure to show the dialog matters here.
    CV_TRY_STATUS(showTaskDialog(errorTaskDialogContent(title, text)));
    return {};
}

// Compares the beginning only, because the cause follows the constant. Putting other text in front
// of such an error would stop the caller's fallback.
bool isTaskDialogUnavailable(const base::Error& error) { return error.text().starts_with(kTaskDialogUnavailable); }

}  // namespace corvalet::selfupdate
