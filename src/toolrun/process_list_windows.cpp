#include <windows.h>

#include <tlhelp32.h>

#include "base/wide_text_windows.h"
#include "toolrun/process_list.h"

namespace corvalet::toolrun {

namespace {

// The process's full image path in Win32 form; empty when the process cannot be opened with the
// limited query right (an elevated or protected process) or does not answer.
std::string imagePath(DWORD pid) {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return {};
    wchar_t buffer[1024];
    DWORD size = 1024;
    std::string path;
    if (::QueryFullProcessImageNameW(process, 0, buffer, &size)) path = base::narrow(std::wstring_view(buffer, size));
    ::CloseHandle(process);
    return path;
}

}  // namespace

base::Result<std::vector<Proc>> ListProcesses() {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return base::fail(base::errorf("无法读取进程列表：%d", {static_cast<std::int64_t>(::GetLastError())}));
    std::vector<Proc> out;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        out.push_back(Proc{.PID = static_cast<int>(entry.th32ProcessID),
                           .Name = base::narrow(entry.szExeFile),
                           .Path = imagePath(entry.th32ProcessID)});
    }
    ::CloseHandle(snapshot);
    return out;
}

int currentProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

}  // namespace corvalet::toolrun
