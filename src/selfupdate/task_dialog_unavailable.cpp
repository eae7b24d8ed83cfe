// Systems without a task dialog: every call falls back to the window shell's message dialog.

#include "selfupdate/task_dialog.h"

namespace corvalet::selfupdate {

base::Result<std::int32_t> showTaskDialog(const TaskDialogContent&) {
    return base::fail(base::errorf("%w：%v", {base::Error(kTaskDialogUnavailable), "这个系统没有 TaskDialogIndirect"}));
}

}  // namespace corvalet::selfupdate
