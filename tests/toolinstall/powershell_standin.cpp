// A stand-in for Windows PowerShell in the installer's tests under Wine. Started the way the
// installer starts PowerShell:
//   -NoLogo -NoProfile -NonInteractive -ExecutionPolicy Bypass -File <wrapper>
//   -Installer <fetched script> -Tool <tool> -Target <version>
// it plays the fetched script: every line of it of the form "# standin <verb> <argument>" is
// carried out in order:
//   say TEXT        TEXT on standard output
//   warn TEXT       TEXT on standard error
//   env NAME        "NAME=value", or "NAME is unset", on standard output
//   installer       "installer: <the script's path>" on standard output
//   install PATH    copies the program at PATH into %USERPROFILE%\.local\bin under its own name,
//                   where the official installer puts the native program
//   exit CODE       ends here with that exit code
//   hold PIDFILE    starts a copy of itself that shares its output and writes
//                   "<this pid> <its pid>" to PIDFILE, then both wait forever, as a script
//                   waiting on a download of its own
// Any other form of arguments ends with exit code 64 and a note on standard error, so that a
// runner passing them wrongly fails its test.

#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "base/wide_text_windows.h"

namespace {

using corvalet::base::narrow;
using corvalet::base::widen;

void put(DWORD stream, const std::string& text) {
    std::string line = text + "\n";
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(stream), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

bool readAll(const std::wstring& path, std::string& out) {
    HANDLE f = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    ::CloseHandle(f);
    return true;
}

// Written beside and renamed into place, so that a reader never sees half of it.
bool writeWhole(const std::wstring& path, const std::string& text) {
    std::wstring part = path + L".part";
    HANDLE f = ::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = ::WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
    ::CloseHandle(f);
    return ok && ::MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

std::wstring selfPath() {
    std::wstring buf(32768, L'\0');
    buf.resize(::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
    return buf;
}

std::string envValue(const std::string& name, bool& set) {
    std::wstring buf(32768, L'\0');
    DWORD n = ::GetEnvironmentVariableW(widen(name).c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    set = n > 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    buf.resize(n);
    return narrow(buf);
}

int install(const std::string& source) {
    bool set = false;
    std::wstring folder = widen(envValue("USERPROFILE", set)) + L"\\.local";
    ::CreateDirectoryW(folder.c_str(), nullptr);
    folder += L"\\bin";
    ::CreateDirectoryW(folder.c_str(), nullptr);
    std::wstring from = widen(source);
    std::wstring name = from.substr(from.find_last_of(L"\\/") + 1);
    if (!::CopyFileW(from.c_str(), (folder + L"\\" + name).c_str(), FALSE)) {
        put(STD_ERROR_HANDLE, "cannot install " + source);
        return 1;
    }
    put(STD_OUTPUT_HANDLE, "installed " + narrow(name));
    return 0;
}

int hold(const std::string& pidFile) {
    std::wstring self = selfPath();
    std::wstring cmdline =
        L"\"" + self + L"\" --child \"" + widen(pidFile) + L"\" " + std::to_wstring(::GetCurrentProcessId());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // The child inherits the output pipe, as a real download started by the script would.
    if (!::CreateProcessW(self.c_str(), cmdline.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        put(STD_ERROR_HANDLE, "cannot start the child");
        return 1;
    }
    ::CloseHandle(pi.hThread);
    put(STD_OUTPUT_HANDLE, "waiting for the download");
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    return 0;
}

// The started copy: says who it is and waits to be stopped.
int child(const std::wstring& pidFile, const std::wstring& parent) {
    if (!writeWhole(pidFile, narrow(parent) + " " + std::to_string(::GetCurrentProcessId()))) return 1;
    ::Sleep(INFINITE);
    return 0;
}

bool argumentsFit(const std::vector<std::wstring>& a) {
    static const wchar_t* const fixed[] = {L"-NoLogo",          L"-NoProfile", L"-NonInteractive",
                                           L"-ExecutionPolicy", L"Bypass",     L"-File"};
    if (a.size() != 14) return false;
    for (int i = 0; i < 6; ++i) {
        if (a[i + 1] != fixed[i]) return false;
    }
    std::string wrapper;
    return a[8] == L"-Installer" && a[10] == L"-Tool" && a[12] == L"-Target" && readAll(a[7], wrapper) &&
           wrapper.starts_with("param(");
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    std::vector<std::wstring> args(argv, argv + argc);
    ::LocalFree(argv);
    if (args.size() == 4 && args[1] == L"--child") return child(args[2], args[3]);
    if (!argumentsFit(args)) {
        std::string all;
        for (std::size_t i = 1; i < args.size(); ++i) all += " " + narrow(args[i]);
        put(STD_ERROR_HANDLE, "PowerShell stand-in: unexpected arguments:" + all);
        return 64;
    }
    put(STD_OUTPUT_HANDLE, "PowerShell stand-in: -Tool " + narrow(args[11]) + " -Target " + narrow(args[13]));
    std::string script;
    if (!readAll(args[9], script)) {
        put(STD_ERROR_HANDLE, "cannot read the installer");
        return 1;
    }
    std::size_t start = 0;
    while (start < script.size()) {
        std::size_t end = script.find('\n', start);
        if (end == std::string::npos) end = script.size();
        std::string line = script.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string prefix = "# standin ";
        if (!line.starts_with(prefix)) continue;
        line.erase(0, prefix.size());
        std::size_t space = line.find(' ');
        std::string verb = line.substr(0, space);
        std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
        if (verb == "say") {
            put(STD_OUTPUT_HANDLE, arg);
        } else if (verb == "warn") {
            put(STD_ERROR_HANDLE, arg);
        } else if (verb == "env") {
            bool set = false;
            std::string value = envValue(arg, set);
            put(STD_OUTPUT_HANDLE, set ? arg + "=" + value : arg + " is unset");
        } else if (verb == "installer") {
            put(STD_OUTPUT_HANDLE, "installer: " + narrow(args[9]));
        } else if (verb == "install") {
            if (int code = install(arg); code != 0) return code;
        } else if (verb == "exit") {
            return std::stoi(arg);
        } else if (verb == "hold") {
            return hold(arg);
        }
    }
    return 0;
}
