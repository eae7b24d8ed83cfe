// Running a tool in this console on Windows. The tool inherits the console and the standard
// handles; while it runs this process swallows Ctrl+C and Ctrl+Break, which the console delivers
// to every process attached to it, so that only the tool reacts.

#include "toolrun/foreground.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "base/wide_text_windows.h"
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
// file) reaches the tool as well as a console does, and as the only handles the tool inherits:
// with plain inheritance the tool would also get every other inheritable handle this process
// holds (whatever its own parent let it inherit), which are none of the tool's business.
class StandardHandlesOnly {
public:
    StandardHandlesOnly() {
        startup_.StartupInfo.cb = sizeof(startup_);
        startup_.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup_.StartupInfo.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
        startup_.StartupInfo.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
        startup_.StartupInfo.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
        for (HANDLE h :
             {startup_.StartupInfo.hStdInput, startup_.StartupInfo.hStdOutput, startup_.StartupInfo.hStdError}) {
            if (!h || h == INVALID_HANDLE_VALUE) continue;
            // A handle listed twice makes the process creation fail.
            if (std::find(handles_.begin(), handles_.end(), h) != handles_.end()) continue;
            if (::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) handles_.push_back(h);
        }
        if (handles_.empty()) {
            ready_ = true;
            return;
        }
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        buffer_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        initialized_ = true;
        if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                        handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            startup_.lpAttributeList = list;
            ready_ = true;
        }
    }
    ~StandardHandlesOnly() {
        if (initialized_)
            ::DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data()));
    }
    StandardHandlesOnly(const StandardHandlesOnly&) = delete;
    StandardHandlesOnly& operator=(const StandardHandlesOnly&) = delete;

    // False when the list could not be made (the system's error is the last error): the tool
    // is then not started rather than given every handle.
    bool ready() const { return ready_; }
    // Whether the tool inherits at all: only when the list limits it to these handles.
    bool inherit() const { return startup_.lpAttributeList != nullptr; }
    // With the list when there is one (EXTENDED_STARTUPINFO_PRESENT goes with it).
    DWORD flags() const { return inherit() ? EXTENDED_STARTUPINFO_PRESENT : 0; }
    STARTUPINFOW* startup() { return &startup_.StartupInfo; }

private:
    STARTUPINFOEXW startup_{};
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> buffer_;
    bool initialized_ = false;
    bool ready_ = false;
};

}  // namespace

std::vector<std::string> ownEnvironment() {
    std::vector<std::string> out;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (!block) return out;
    for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) out.push_back(base::narrow(entry));
    ::FreeEnvironmentStringsW(block);
    return out;
}

base::Result<int> runForeground(const Command& command) {
    std::string line = windowsCommandLine(command.Program, command.Args, command.CommandLine);
    std::u16string env;
    if (command.Env) env = CV_TRY(envBlock(*command.Env));

    std::wstring app = base::widen(command.Program);
    std::wstring wideLine = base::widen(line);
    StandardHandlesOnly handles;
    if (!handles.ready()) return base::fail(lastErrorText());
    PROCESS_INFORMATION info{};
    SwallowInterrupts swallow;
    // Without standard handles nothing is inherited.
    if (!::CreateProcessW(app.c_str(), wideLine.data(), nullptr, nullptr, handles.inherit() ? TRUE : FALSE,
                          CREATE_UNICODE_ENVIRONMENT | handles.flags(), command.Env ? env.data() : nullptr, nullptr,
                          handles.startup(), &info)) {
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
