/*
 * Locates the runtime's DLL and its version, then lets one check decide whether it can be used.
 * findWebView2Runtime takes the folder from the environment or from the registry; the version
 * comes from the DLL's resource in the first case and from the folder's name in the second. Both
 * ways end in checked(), so no result leaves without an existing file and a sufficient version.
 */
#include "platform/webview2_runtime.h"

#include <windows.h>

#include <cstdio>
#include <vector>

#include "base/wide_text_windows.h"
#include "platform/data_dir.h"

namespace corvalet::platform {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kClientStateKey =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

base::Error missingRuntime() { return base::Error("未找到 WebView2 运行时"); }

fs::path runtimeDll(const fs::path& folder) { return folder / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll"; }

// The ProductVersion text of a file's version resource; empty when it has none.
std::string productVersion(const fs::path& file) {
    DWORD ignored = 0;
    DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) return {};
    std::vector<BYTE> info(size);
    if (!::GetFileVersionInfoW(file.c_str(), 0, size, info.data())) return {};
    struct Translation {
        WORD language;
        WORD codePage;
    };
    // Language and code page pairs to look up, the file's own first. The entries are copied, while
    // translations points into info.
    std::vector<Translation> tried;
    Translation* translations = nullptr;
    UINT bytes = 0;
    if (::VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations), &bytes))
        tried.assign(translations, translations + bytes / sizeof(Translation));
    tried.push_back({0x0409, 0x04b0});  // US English, Unicode: what most resources carry
    for (const Translation& t : tried) {
        wchar_t key[64];
        // For 0x0409 and 0x04b0 the key holds 040904b0. It comes to 39 characters at full width,
        // well within 64.
        std::swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\ProductVersion", t.language, t.codePage);
        wchar_t* value = nullptr;
        UINT length = 0;
        // value points into info, so the text must be converted before the function returns.
        if (::VerQueryValueW(info.data(), key, reinterpret_cast<void**>(&value), &length) && value && length > 0)
            return base::narrow(value);
    }
    return {};
}

// The EBWebView value (the current version's folder) of the installed runtime under one hive.
std::wstring installedFolder(HKEY hive) {
    HKEY key = nullptr;
    // The 32-bit registry view is named explicitly because a 64-bit process would otherwise look
    // in the 64-bit one.
    if (::RegOpenKeyExW(hive, kClientStateKey, 0, KEY_READ | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) return {};
    wchar_t buffer[MAX_PATH * 2] = {};
    // One character is held back: registry text may lack its terminator, and the zeroed last
    // element then ends it. A value that doesn't fit fails the query and counts as absent.
    DWORD bytes = sizeof(buffer) - sizeof(wchar_t);
    DWORD type = 0;
    LSTATUS rc = ::RegQueryValueExW(key, L"EBWebView", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
    return buffer;
}

base::Result<WebView2Runtime> checked(WebView2Runtime runtime) {
    std::error_code ec;
    // The error_code overload keeps an unreadable path from throwing; it counts as missing.
    if (!fs::is_regular_file(runtime.dll, ec)) return base::fail(missingRuntime());
    // An empty version, as from a DLL without a version resource, fails here too and is shown as
    // "?".
    if (!webView2VersionUsable(runtime.version))
        return base::fail(
            base::errorf("WebView2 运行时版本过旧：%s", {runtime.version.empty() ? "?" : runtime.version}));
    return runtime;
}

}  // namespace

base::Result<WebView2Runtime> findWebView2Runtime() {
    // A fixed runtime folder, when one is named, is the only one used: the user (or a test) asked
    // for exactly that runtime.
    if (fs::path folder = envPath("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"); !folder.empty()) {
        WebView2Runtime runtime;
        runtime.dll = runtimeDll(folder);
        runtime.version = productVersion(runtime.dll);
        runtime.runtimeType = 1;
        return checked(std::move(runtime));
    }
    // The machine-wide entry goes first. The first hive that names a folder settles the result,
    // even when checked() then refuses it.
    for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        std::wstring folder = installedFolder(hive);
        if (folder.empty()) continue;
        WebView2Runtime runtime;
        runtime.dll = runtimeDll(folder);
        runtime.version = webView2VersionFromFolder(base::narrow(folder));
        runtime.runtimeType = 0;
        return checked(std::move(runtime));
    }
    return base::fail(missingRuntime());
}

}  // namespace corvalet::platform
