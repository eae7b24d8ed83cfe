// Running a tool in this console on Windows. The tool inherits the console and the standard
// handles; while it runs this process swallows Ctrl+C and Ctrl+Break, which the console delivers
// to every process attached to it, so that only the tool reacts.

#include "toolrun/foreground.h"

#include <windows.h>

#include "platform/wide_text_windows.h"
#include "toolrun/cmdline.h"
#include "toolrun/windows_error.h"

namespace corvalet::toolrun {

namespace {

BOOL WINAPI swallowInterrupt(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

// A handler rather than SetConsoleCtrlHandler(nullptr, TRUE): that flag would be inherited by the
// tool, which would then ignore Ctrl+C as well.
class SwallowInterrupts {
public:
    SwallowInterrupts() { ::SetConsoleCtrlHandler(swallowInterrupt, TRUE); }
    ~SwallowInterrupts() { ::SetConsoleCtrlHandler(swallowInterrupt, FALSE); }
    SwallowInterrupts(const SwallowInterrupts&) = delete;
    SwallowInterrupts& operator=(const SwallowInterrupts&) = delete;
};

// This process's standard handles, passed on explicitly so that a redirected stream (a pipe or a
// file) reaches the tool as well as a console does.
STARTUPINFOW standardHandles() {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
        if (h && h != INVALID_HANDLE_VALUE) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    return startup;
}

}  // namespace

std::vector<std::string> ownEnvironment() {
    std::vector<std::string> out;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (!block) return out;
    for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) out.push_back(platform::narrow(entry));
    ::FreeEnvironmentStringsW(block);
    return out;
}

base::Result<int> runForeground(const Command& command) {
    std::string line = windowsCommandLine(command.Program, command.Args, command.CommandLine);
    std::u16string env;
    if (command.Env) env = CV_TRY(envBlock(*command.Env));

    std::wstring app = platform::widen(command.Program);
    std::wstring wideLine = platform::widen(line);
    STARTUPINFOW startup = standardHandles();
    PROCESS_INFORMATION info{};
    SwallowInterrupts swallow;
    if (!::CreateProcessW(app.c_str(), wideLine.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                          command.Env ? env.data() : nullptr, nullptr, &startup, &info)) {
        return base::fail(lastErrorText());
    }
    ::CloseHandle(info.hThread);
    ::WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    bool known = ::GetExitCodeProcess(info.hProcess, &code);
    ::CloseHandle(info.hProcess);
    // A status code such as 0xC0000005 comes back negative; formatExitCode shows it in hexadecimal.
    return known ? static_cast<int>(code) : -1;
}

}  // namespace corvalet::toolrun
