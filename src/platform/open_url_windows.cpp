/*
 * Has the Windows shell open the address with the handler registered for it.
 */
#include "platform/open_url.h"

#include <windows.h>

#include <shellapi.h>

#include "base/wide_text_windows.h"

namespace corvalet::platform {

base::Status openInBrowser(const std::string& url) {
    std::wstring wide = base::widen(url);
    auto rc =
        reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success as a value above 32, so a 2 becomes an error.
    if (rc <= 32) return base::fail(base::errorf("打开链接失败：%d", {static_cast<long long>(rc)}));
    return {};
}

}  // namespace corvalet::platform
