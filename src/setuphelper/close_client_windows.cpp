/*
 * Finds the processes started from one executable, asks their windows to close and waits for them
 * to end. processesOf walks a snapshot of the running processes and keeps the ids whose image path
 * matches. clientRunning only asks whether that list is empty, while closeClient opens handles for
 * the ids, posts WM_CLOSE through closeWindowsOf and then waits on the handles against one common
 * deadline.
 */
#include "setuphelper/close_client.h"

#include <windows.h>
#include <tlhelp32.h>

#include <vector>

#include "base/wide_text_windows.h"

namespace corvalet::setuphelper {
namespace {

// The full image path of a process, or empty when it cannot be read (another user's process).
std::wstring imagePath(DWORD pid) {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return {};
    std::wstring buf(32768, L'\0');
    DWORD size = static_cast<DWORD>(buf.size());
    bool ok = ::QueryFullProcessImageNameW(process, 0, buf.data(), &size);
    ::CloseHandle(process);
    if (!ok) return {};
    // On success size holds the length without the terminating null.
    buf.resize(size);
    return buf;
}

// The same file, comparing the way Windows does: whole path, letter case ignored.
bool samePath(const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

std::vector<DWORD> processesOf(const std::wstring& exe) {
    std::vector<DWORD> out;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return out;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        // The calling process is left out, or closeClient could end up waiting for itself.
        if (entry.th32ProcessID == ::GetCurrentProcessId()) continue;
        std::wstring image = imagePath(entry.th32ProcessID);
        if (!image.empty() && samePath(image, exe)) out.push_back(entry.th32ProcessID);
    }
    ::CloseHandle(snapshot);
    return out;
}

BOOL CALLBACK closeWindowsOf(HWND window, LPARAM param) {
    const auto& pids = *reinterpret_cast<const std::vector<DWORD>*>(param);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    for (DWORD pid : pids) {
        if (pid == owner) ::PostMessageW(window, WM_CLOSE, 0, 0);
    }
    return TRUE;
}

}  // namespace

bool clientRunning(const std::string& exePath) { return !processesOf(base::widen(exePath)).empty(); }

base::Status closeClient(const std::string& exePath, unsigned long timeoutMs) {
    std::wstring exe = base::widen(exePath);
    std::vector<DWORD> pids = processesOf(exe);
    if (pids.empty()) return {};
    std::vector<HANDLE> handles;
    // Handles are opened before any window is asked to close: an open handle can still be waited
    // on after its process has ended.
    for (DWORD pid : pids) {
        if (HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid)) handles.push_back(h);
    }
    ::EnumWindows(closeWindowsOf, reinterpret_cast<LPARAM>(&pids));
    DWORD deadline = ::GetTickCount() + timeoutMs;
    bool allEnded = true;
    for (HANDLE h : handles) {
        DWORD now = ::GetTickCount();
        // The tick count wraps to 0 after about 49.7 days, so the signed difference is compared:
        // with now at 0xFFFFFFF0 and the deadline at 0x54, 100 ms are left. Once the deadline has
        // passed, 0 makes the wait a mere check, and the loop still goes on to close the remaining
        // handles.
        DWORD left = static_cast<LONG>(deadline - now) > 0 ? deadline - now : 0;
        if (::WaitForSingleObject(h, left) != WAIT_OBJECT_0) allEnded = false;
        ::CloseHandle(h);
    }
    if (!allEnded) return base::fail("Corvalet 客户端没有在限定时间内退出，请先关闭它再重新运行安装程序");
    return {};
}

}  // namespace corvalet::setuphelper
