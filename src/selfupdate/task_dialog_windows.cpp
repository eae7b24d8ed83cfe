// The task dialog on Windows: comctl32's TaskDialogIndirect, looked up by name when first used
// (it exists only in comctl32 version 6, which the executable's manifest asks for), owned by the
// client's main window when that window is visible and not minimised.

#include <windows.h>

#include <commctrl.h>

#include <mutex>

#include "base/wide_text_windows.h"
#include "selfupdate/task_dialog.h"

namespace corvalet::selfupdate {

namespace {

using TaskDialogIndirectFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

// Runs for each dialog. Loading a library that is already loaded just raises its reference count,
// and nothing here frees it, so the returned address stays valid.
base::Result<TaskDialogIndirectFn> loadTaskDialog(const wchar_t* library) {
    const std::string name = base::narrow(library);
    HMODULE module = ::LoadLibraryW(library);
    if (!module)
        return base::fail(
            base::errorf("LoadLibrary %s: Windows error %d", {name, static_cast<std::int64_t>(::GetLastError())}));
    auto fn =
        reinterpret_cast<TaskDialogIndirectFn>(reinterpret_cast<void*>(::GetProcAddress(module, "TaskDialogIndirect")));
    // Older comctl32 versions load without trouble but lack this function, so a successful load
    // alone proves nothing.
    if (!fn) return base::fail(base::errorf("%s 里没有 TaskDialogIndirect（需要 comctl32 6.0 版）", {name}));
    return fn;
}

// UTF-16 without NUL characters, which would end the text early.
std::wstring dialogText(const std::string& text) {
    std::wstring wide = base::widen(text);
    std::erase(wide, L'\0');
    return wide;
}

// The pointer refers to the string's own characters, so the string must outlive its use. Null
// leaves that part of the dialog unset.
const wchar_t* orNull(const std::wstring& text) { return text.empty() ? nullptr : text.c_str(); }

// Windows defines its stock icons as 16-bit identifiers counted down from the top: -2 becomes
// 65534 here, the value of TD_ERROR_ICON.
PCWSTR stockIcon(int id) { return MAKEINTRESOURCEW(static_cast<WORD>(id)); }

// The enumeration's result travels through these, hence the lock around the whole search.
struct OwnerSearch {
    std::mutex mu;
    HWND found = nullptr;
};

OwnerSearch& ownerSearch() {
    static OwnerSearch search;
    return search;
}

// Called by EnumWindows once per top-level window, on the thread that holds the lock in
// findOwnerWindow; it must not lock again. TRUE goes on to the next window, FALSE ends the search.
BOOL CALLBACK considerWindow(HWND window, LPARAM) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(window, &pid);
    // The process check keeps a second running client's window from becoming the owner.
    if (pid != ::GetCurrentProcessId() || !::IsWindowVisible(window)) return TRUE;
    // Stays empty if the name cannot be read, which then matches nothing.
    wchar_t className[64] = {0};
    ::GetClassNameW(window, className, 64);
    if (std::wstring_view(className) != kMainWindowClass) return TRUE;
    ownerSearch().found = window;
    return FALSE;
}

struct CallbackData {
    const TaskDialogContent* dialog;
};

// The data is the pointer that showTaskDialogFromLibrary put into lpCallbackData. Returning S_OK
// for a button click lets the dialog close.
HRESULT CALLBACK onNotification(HWND dialog, UINT notification, WPARAM, LPARAM, LONG_PTR data) {
    auto* d = reinterpret_cast<CallbackData*>(data);
    if (notification == TDN_CREATED && d && d->dialog->onCreated) d->dialog->onCreated(dialog);
    return S_OK;
}

}  // namespace

void* findOwnerWindow() {
    auto& search = ownerSearch();
    std::lock_guard lock(search.mu);
    // Clears the previous search's window, which would otherwise be returned when this search
    // finds none.
    search.found = nullptr;
    ::EnumWindows(considerWindow, 0);
    HWND found = search.found;
    // Tested after the search, so a minimised main window means no owner.
    if (!found || ::IsIconic(found)) return nullptr;
    return found;
}

base::Result<std::int32_t> showTaskDialog(const TaskDialogContent& dialog) {
    return showTaskDialogFromLibrary(dialog, L"comctl32.dll");
}

base::Result<std::int32_t> showTaskDialogFromLibrary(const TaskDialogContent& dialog, const wchar_t* library) {
    auto fn = loadTaskDialog(library);
    // The constant goes in front of the cause, where isTaskDialogUnavailable looks for it.
    if (!fn) return base::fail(base::errorf("%w：%v", {base::Error(kTaskDialogUnavailable), fn.error()}));
    // Without this, Windows would add an OK button of its own, whose identifier
    // updateAnswerFromButton does not know. The error lacks the unavailable prefix, so it does not
    // count as a missing task dialog.
    if (dialog.buttons.empty()) return base::fail("TaskDialog 至少要有一个按钮");

    // The texts live until the call returns.
    std::wstring title = dialogText(dialog.windowTitle), instruction = dialogText(dialog.mainInstruction),
                 content = dialogText(dialog.content), footer = dialogText(dialog.footer);
    std::vector<std::wstring> buttonTexts;
    std::vector<TASKDIALOG_BUTTON> buttons;
    buttonTexts.reserve(dialog.buttons.size());
    for (const auto& b : dialog.buttons) buttonTexts.push_back(dialogText(b.Text));
    // A second loop, because the pointers may be taken only once buttonTexts is complete: short
    // strings can keep their characters inside the object, and a growing vector would move them.
    for (std::size_t i = 0; i < dialog.buttons.size(); ++i)
        buttons.push_back({dialog.buttons[i].ID, buttonTexts[i].c_str()});

    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    // Allows Esc and the close box although there is no Cancel button; Windows then reports 2,
    // which is kDialogCancelled.
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION;
    config.hwndParent = static_cast<HWND>(findOwnerWindow());
    if (config.hwndParent) config.dwFlags |= TDF_POSITION_RELATIVE_TO_WINDOW;
    if (dialog.useAppIcon) {
        // The icon is a resource number, so Windows needs the module that holds it, here the
        // executable.
        config.hInstance = ::GetModuleHandleW(nullptr);
        config.pszMainIcon = MAKEINTRESOURCEW(kAppIconResource);
    } else if (dialog.mainIcon != 0) {
        config.pszMainIcon = stockIcon(dialog.mainIcon);
    }
    config.pszWindowTitle = orNull(title);
    config.pszMainInstruction = orNull(instruction);
    config.pszContent = orNull(content);
    config.pszFooter = orNull(footer);
    if (dialog.footerIcon != 0) config.pszFooterIcon = stockIcon(dialog.footerIcon);
    config.pButtons = buttons.data();
    config.cButtons = static_cast<UINT>(buttons.size());
    config.nDefaultButton = dialog.defaultButton;
    // Lives on the stack, which is enough because the call below returns only after the dialog has
    // closed.
    CallbackData data{&dialog};
    config.pfCallback = onNotification;
    config.lpCallbackData = reinterpret_cast<LONG_PTR>(&data);

    int pressed = 0;
    // The two null pointers decline the radio button and check box results, as the dialog has
    // neither.
    HRESULT hr = (*fn)(&config, &pressed, nullptr, nullptr);
    if (FAILED(hr)) {
        // A dialog that was found but failed to open also counts as unavailable, so the caller
        // falls back to the plain message.
        return base::fail(base::errorf("%w：TaskDialogIndirect 失败，HRESULT 0x%s",
                                       {base::Error(kTaskDialogUnavailable), [&] {
                                            char buf[16];
                                            std::snprintf(buf, sizeof buf, "%08lX", static_cast<unsigned long>(hr));
                                            return std::string(buf);
                                        }()}));
    }
    return static_cast<std::int32_t>(pressed);
}

}  // namespace corvalet::selfupdate
