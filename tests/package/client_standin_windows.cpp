// A stand-in for the Windows desktop client inside the setup program's tests, until the client's
// own window is part of the Windows build: the real restore mode for "--restore-configs", and
// otherwise one top-level window titled "Corvalet" that ends when it is closed. Each normal start
// and end appends a line ("started PID", "ended PID") to the file named by CORVALET_STANDIN_LOG,
// so that a test can tell that the setup program closed it and started it again.

#include <windows.h>

#include <fstream>
#include <iostream>
#include <string>

#include "app/restore_mode.h"
#include "base/wide_text_windows.h"
#include "platform/data_dir.h"

namespace {

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DESTROY) {
        ::PostQuitMessage(0);
        return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

void note(const char* what) {
    wchar_t path[MAX_PATH] = {};
    if (::GetEnvironmentVariableW(L"CORVALET_STANDIN_LOG", path, MAX_PATH) == 0) return;
    std::ofstream log(path, std::ios::app);
    log << what << " " << ::GetCurrentProcessId() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--restore-configs") {
        return corvalet::app::runRestoreMode(corvalet::platform::appDataDir(), std::cerr);
    }
    note("started");
    WNDCLASSW cls{};
    cls.lpfnWndProc = windowProc;
    cls.hInstance = ::GetModuleHandleW(nullptr);
    cls.lpszClassName = L"CorvaletStandIn";
    ::RegisterClassW(&cls);
    HWND window = ::CreateWindowExW(0, cls.lpszClassName, L"Corvalet", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                    CW_USEDEFAULT, 320, 200, nullptr, nullptr, cls.hInstance, nullptr);
    if (!window) return 1;
    ::ShowWindow(window, SW_SHOWNORMAL);
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    note("ended");
    return 0;
}
