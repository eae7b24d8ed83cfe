// A system whose library has no task dialog: the call says so in the way that makes callers fall
// back to the window shell's message dialog.

#include <gtest/gtest.h>

#include "selfupdate/task_dialog.h"

namespace corvalet::selfupdate {
namespace {

TEST(TaskDialogMissing, ReportedAsUnavailable) {
    for (const wchar_t* library : {L"kernel32.dll", L"no-such-library.dll"}) {
        auto shown = showTaskDialogFromLibrary(errorTaskDialogContent("更新失败", "原因"), library);
        ASSERT_FALSE(shown);
        EXPECT_TRUE(isTaskDialogUnavailable(shown.error())) << shown.error().text();
        EXPECT_TRUE(shown.error().text().starts_with("TaskDialog 不可用：")) << shown.error().text();
    }
}

}  // namespace
}  // namespace corvalet::selfupdate
