// The contents of the two task dialogs and the meaning of their buttons; the same on every system.

#include "selfupdate/task_dialog.h"

#include "selfupdate/notes.h"

namespace corvalet::selfupdate {

namespace {
constexpr const char* kWindowTitle = "Corvalet";
}

TaskDialogSpec updateTaskDialogSpec(const std::string& currentVersion, const std::string& newVersion, const std::string& notes) {
    TaskDialogSpec spec;
    spec.windowTitle = kWindowTitle;
    spec.mainInstruction = updateDialogInstruction(newVersion);
    spec.content = updateDialogContent(currentVersion, notes);
    spec.footer = "更新时客户端会关闭，装完会自动重新打开。";
    spec.useAppIcon = true;
    spec.footerIcon = kInformationIcon;
    spec.buttons = {{kButtonUpdateNow, "立即更新"}, {kButtonLater, "稍后提醒"}};
    spec.defaultButton = kButtonLater;
    return spec;
}

TaskDialogSpec errorTaskDialogSpec(const std::string& title, const std::string& text) {
    TaskDialogSpec spec;
    spec.windowTitle = kWindowTitle;
    spec.mainInstruction = title;
    spec.content = text;
    spec.mainIcon = kErrorIcon;
    spec.buttons = {{kButtonAcknowledge, "知道了"}};
    spec.defaultButton = kButtonAcknowledge;
    return spec;
}

base::Result<std::string> updateAnswerFromButton(std::int32_t button) {
    if (button == kButtonUpdateNow) return std::string(kAnswerUpdateNow);
    if (button == kButtonLater || button == kDialogCancelled) return std::string(kAnswerLater);
    return base::fail(base::errorf("TaskDialog 返回了意料之外的按钮编号 %d", {button}));
}

base::Result<std::string> showUpdateTaskDialog(const std::string& currentVersion, const std::string& newVersion,
                                               const std::string& notes) {
    std::int32_t button = CV_TRY(showTaskDialog(updateTaskDialogSpec(currentVersion, newVersion, notes)));
    return updateAnswerFromButton(button);
}

base::Status showErrorTaskDialog(const std::string& title, const std::string& text) {
    CV_TRY_STATUS(showTaskDialog(errorTaskDialogSpec(title, text)));
    return {};
}

bool isTaskDialogUnavailable(const base::Error& error) { return error.text().starts_with(kTaskDialogUnavailable); }

}  // namespace corvalet::selfupdate
