// Stands in for a tool's program in the Windows launch tests: writes its raw command line, its
// arguments as Windows splits them, its environment block and its working folder as JSON into the
// file named by CORVALET_FAKE_TOOL_RECORD (written beside it and renamed, so the file appears
// whole), then exits with CORVALET_FAKE_TOOL_EXIT (default 0). All text is read wide and written
// as UTF-8, so Chinese names come through unchanged.

#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <cwchar>
#include <string>

#include <nlohmann/json.hpp>

#include "base/wide_text_windows.h"

namespace {

std::wstring variable(const wchar_t* name) {
    wchar_t buffer[4096];
    DWORD n = ::GetEnvironmentVariableW(name, buffer, 4096);
    return n > 0 && n < 4096 ? std::wstring(buffer, n) : std::wstring();
}

}  // namespace

int main() {
    using corvalet::base::narrow;
    nlohmann::json record;
    record["command_line"] = narrow(::GetCommandLineW());
    record["args"] = nlohmann::json::array();
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    for (int i = 1; argv && i < argc; ++i) record["args"].push_back(narrow(argv[i]));
    record["env"] = nlohmann::json::array();
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* e = block; e && *e; e += std::wcslen(e) + 1) record["env"].push_back(narrow(e));
    wchar_t cwd[4096];
    DWORD n = ::GetCurrentDirectoryW(4096, cwd);
    record["cwd"] = narrow(std::wstring_view(cwd, n));
    // CORVALET_FAKE_TOOL_PROBE_HANDLE: a handle value of the parent; the file it names here, if
    // it names one, tells whether the handle was inherited.
    std::wstring probe = variable(L"CORVALET_FAKE_TOOL_PROBE_HANDLE");
    if (!probe.empty()) {
        auto h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(probe.c_str(), nullptr, 10)));
        wchar_t name[1024];
        DWORD len = ::GetFinalPathNameByHandleW(h, name, 1024, FILE_NAME_NORMALIZED);
        record["probed_handle"] = len > 0 && len < 1024 ? narrow(std::wstring_view(name, len)) : "";
    }
    // CORVALET_FAKE_TOOL_SAY: written to standard output, to show where that leads.
    std::wstring say = variable(L"CORVALET_FAKE_TOOL_SAY");
    if (!say.empty()) {
        std::string bytes = narrow(say);
        DWORD written = 0;
        ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                    nullptr);
    }

    std::wstring path = variable(L"CORVALET_FAKE_TOOL_RECORD");
    if (!path.empty()) {
        std::string bytes = record.dump();
        std::wstring partial = path + L".part";
        HANDLE file =
            ::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
            ::CloseHandle(file);
            ::MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
        }
    }
    std::wstring code = variable(L"CORVALET_FAKE_TOOL_EXIT");
    return code.empty() ? 0 : static_cast<int>(std::wcstoll(code.c_str(), nullptr, 0));
}
