#pragma once
// The text of the calling thread's last Windows error, as the system words it.

#include <windows.h>

#include <string>

#include "base/wide_text_windows.h"

namespace corvalet::toolrun {

inline std::string lastErrorText() {
    DWORD code = ::GetLastError();
    wchar_t* buffer = nullptr;
    DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    if (text.empty()) return "Windows error " + std::to_string(code);
    return base::narrow(text);
}

}  // namespace corvalet::toolrun
