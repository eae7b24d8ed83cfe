/*
 * Shows modal question, error and folder dialogs and returns once the user has closed them. The
 * first two try a task dialog and fall back to a plain message box when that yields 0. The folder
 * dialog is a COM object, so COM must be initialised on the calling thread beforehand.
 */
#include "platform/shell_dialogs_windows.h"

#include <commctrl.h>
#include <shobjidl.h>

#include "base/wide_text_windows.h"

namespace corvalet::platform {
namespace {

using TaskDialogIndirectFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

// Looked up at run time: importing it would stop the program from loading at all where only the
// old comctl32 is present.
TaskDialogIndirectFn taskDialog() {
    // A comctl32 that is already loaded is preferred. One loaded here is never freed, so the
    // function pointer stays valid.
    HMODULE comctl = ::GetModuleHandleW(L"comctl32.dll");
    if (!comctl) comctl = ::LoadLibraryW(L"comctl32.dll");
    return comctl ? reinterpret_cast<TaskDialogIndirectFn>(
                        reinterpret_cast<void*>(::GetProcAddress(comctl, "TaskDialogIndirect")))
                  : nullptr;
}

// The button the user chose: IDYES/IDNO/IDOK, or 0 when no task dialog could be shown.
int runTaskDialog(HWND owner, const std::wstring& title, const std::wstring& message, PCWSTR icon,
                  TASKDIALOG_COMMON_BUTTON_FLAGS buttons) {
    TaskDialogIndirectFn show = taskDialog();
    if (!show) return 0;
    TASKDIALOGCONFIG config{};
    // The system uses the size to recognise the structure's version and rejects the call if it is
    // wrong.
    config.cbSize = sizeof(config);
    config.hwndParent = owner;
    config.dwFlags = TDF_POSITION_RELATIVE_TO_WINDOW | TDF_SIZE_TO_CONTENT;
    // The structure only points at the caller's strings, which must live until the dialog returns.
    config.pszWindowTitle = title.c_str();
    config.pszContent = message.c_str();
    config.pszMainIcon = icon;
    config.dwCommonButtons = buttons;
    int button = 0;
    if (FAILED(show(&config, &button, nullptr, nullptr))) return 0;
    return button;
}

}  // namespace

bool askQuestionDialog(HWND owner, const std::string& title, const std::string& message) {
    std::wstring wtitle = base::widen(title), wmessage = base::widen(message);
    int button = runTaskDialog(owner, wtitle, wmessage, TD_INFORMATION_ICON, TDCBF_YES_BUTTON | TDCBF_NO_BUTTON);
    if (button == 0) button = ::MessageBoxW(owner, wmessage.c_str(), wtitle.c_str(), MB_YESNO | MB_ICONQUESTION);
    // Anything but Yes counts as no, including a message box that could not be shown.
    return button == IDYES;
}

void showErrorDialog(HWND owner, const std::string& title, const std::string& message) {
    std::wstring wtitle = base::widen(title), wmessage = base::widen(message);
    if (runTaskDialog(owner, wtitle, wmessage, TD_ERROR_ICON, TDCBF_OK_BUTTON) == 0)
        ::MessageBoxW(owner, wmessage.c_str(), wtitle.c_str(), MB_OK | MB_ICONERROR);
}

base::Result<std::string> pickFolderDialog(HWND owner, const std::string& title, const std::string& startDir) {
    IFileOpenDialog* dialog = nullptr;
    HRESULT hr = ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                    reinterpret_cast<void**>(&dialog));
    if (FAILED(hr))
        return base::fail(base::errorf("无法打开文件夹选择窗口：%s", {std::to_string(static_cast<long>(hr))}));
    DWORD options = 0;
    dialog->GetOptions(&options);
    // The new flags are added to the dialog's defaults instead of replacing them.
    // FOS_FORCEFILESYSTEM limits the choice to items with a file system path, which is what is
    // read from the result below.
    dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    if (!title.empty()) dialog->SetTitle(base::widen(title).c_str());
    if (!startDir.empty()) {
        IShellItem* folder = nullptr;
        // A start folder that cannot be resolved is passed over, and the dialog opens where it
        // would by default.
        if (SUCCEEDED(::SHCreateItemFromParsingName(base::widen(startDir).c_str(), nullptr, IID_IShellItem,
                                                    reinterpret_cast<void**>(&folder)))) {
            dialog->SetFolder(folder);
            // The dialog holds its own reference, so this one can be given up at once.
            folder->Release();
        }
    }
    // Stays empty when the user cancels, since Show then returns a failure code. The caller gets a
    // successful result with an empty string, not an error.
    std::string chosen;
    if (SUCCEEDED(dialog->Show(owner))) {
        IShellItem* item = nullptr;
        if (SUCCEEDED(dialog->GetResult(&item))) {
            PWSTR path = nullptr;
            // The shell allocates the path and the caller frees it; CoTaskMemFree accepts null, so
            // it runs whether or not a path was delivered.
            if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path) chosen = base::narrow(path);
            ::CoTaskMemFree(path);
            item->Release();
        }
    }
    dialog->Release();
    return chosen;
}

}  // namespace corvalet::platform
