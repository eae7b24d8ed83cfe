// The task dialog under Wine: really shown, answered by a button press from its creation
// callback, and the owner window search.

#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include "selfupdate/task_dialog.h"

namespace corvalet::selfupdate {
namespace {

// Presses the button as soon as the dialog exists.
std::function<void(void*)> press(int button) {
    // The click is posted, not sent: the creation callback returns first, and the dialog handles
    // the click later in its own message loop. The number is captured by value because the
    // returned function outlives this call.
    return [button](void* dialog) {
        ::PostMessageW(static_cast<HWND>(dialog), TDM_CLICK_BUTTON, static_cast<WPARAM>(button), 0);
    };
}

TEST(TaskDialogWindows, ShowsAndReturnsThePressedButton) {
    for (int button : {kButtonUpdateNow, kButtonLater}) {
        TaskDialogContent dialog = updateTaskDialogContent("1.0.8", "1.1.0", "- 修复 A\n- 新增 B");
        std::string created;
        // The callback may refer to locals of the loop because showTaskDialog does not return
        // before the dialog has closed. Its parameter hides the outer variable of the same name.
        dialog.onCreated = [&, inner = press(button)](void* dialog) {
            wchar_t title[64] = {0};
            ::GetWindowTextW(static_cast<HWND>(dialog), title, 64);
            // A window without a title gives "untitled", which tells a dialog that lost its title
            // from one whose callback never ran, where the string stays empty.
            created = title[0] ? "shown" : "untitled";
            inner(dialog);
        };
        auto pressed = showTaskDialog(dialog);
        ASSERT_TRUE(pressed) << pressed.error().text();
        EXPECT_EQ(*pressed, button);
        EXPECT_EQ(created, "shown");
        EXPECT_EQ(updateAnswerFromButton(*pressed).value(), button == kButtonUpdateNow ? "现在更新" : "稍后");
    }
}

TEST(TaskDialogWindows, CancelGivesLater) {
    TaskDialogContent dialog = updateTaskDialogContent("1.0.8", "1.1.0", "");
    // IDCANCEL is not among the dialog's two buttons; it is the number that Esc and the close box
    // give, and it must count as "later".
    dialog.onCreated = press(IDCANCEL);
    auto pressed = showTaskDialog(dialog);
    ASSERT_TRUE(pressed) << pressed.error().text();
    EXPECT_EQ(*pressed, kDialogCancelled);
    EXPECT_EQ(updateAnswerFromButton(*pressed).value(), "稍后");
}

TEST(TaskDialogWindows, ErrorDialogAndItsOneButton) {
    TaskDialogContent dialog = errorTaskDialogContent("更新失败", "没能下载新版本 1.1.0");
    dialog.onCreated = press(kButtonAcknowledge);
    auto pressed = showTaskDialog(dialog);
    ASSERT_TRUE(pressed) << pressed.error().text();
    EXPECT_EQ(*pressed, kButtonAcknowledge);
}

TEST(TaskDialogWindows, AtLeastOneButton) {
    TaskDialogContent dialog = errorTaskDialogContent("t", "x");
    // No onCreated is set, so nothing would press a button if the dialog did appear. The refusal
    // has to come before it is shown, or the test would wait for good.
    dialog.buttons.clear();
    auto pressed = showTaskDialog(dialog);
    ASSERT_FALSE(pressed);
    EXPECT_EQ(pressed.error().text(), "TaskDialog 至少要有一个按钮");
}

LRESULT CALLBACK plainWindowProc(HWND w, UINT m, WPARAM wp, LPARAM lp) { return ::DefWindowProcW(w, m, wp, lp); }

TEST(TaskDialogWindows, OwnerIsTheVisibleMainWindowOnly) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = plainWindowProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kMainWindowClass;
    // The class stays registered for the life of the process, so a repeated run finds it there
    // already, and that is accepted.
    ASSERT_TRUE(::RegisterClassW(&wc) || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS);
    EXPECT_EQ(findOwnerWindow(), nullptr);
    HWND main = ::CreateWindowW(kMainWindowClass, L"Corvalet", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr, nullptr,
                                wc.hInstance, nullptr);
    ASSERT_NE(main, nullptr);
    // WS_OVERLAPPEDWINDOW does not include WS_VISIBLE, so the window exists but is hidden until
    // ShowWindow.
    EXPECT_EQ(findOwnerWindow(), nullptr) << "hidden";
    ::ShowWindow(main, SW_SHOWNORMAL);
    EXPECT_EQ(findOwnerWindow(), main);
    ::ShowWindow(main, SW_MINIMIZE);
    // A minimised window still counts as visible to Windows, so the search needs a check of its
    // own for this state.
    EXPECT_EQ(findOwnerWindow(), nullptr) << "minimised";
    ::DestroyWindow(main);
}

}  // namespace
}  // namespace corvalet::selfupdate
