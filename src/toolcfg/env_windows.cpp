// The Windows user environment: string values under HKEY_CURRENT_USER\Environment. Programs read
// it when they start; the WM_SETTINGCHANGE broadcast tells Explorer (and so every program it
// starts later) to reload it.

#include <windows.h>

#include <system_error>

#include "base/wide_text_windows.h"
#include "toolcfg/env.h"

namespace corvalet::toolcfg {
namespace {

using base::narrow;
using base::widen;

constexpr const wchar_t* kEnvironmentKey = L"Environment";

// Registry functions return their error code instead of leaving it for GetLastError, so the code
// is passed in and turned into the system's message text.
base::Error registryError(std::string_view op, LONG code) {
    return base::errorf("%s: %s", {op, std::system_category().message(static_cast<int>(code))});
}

// Closes the key on every way out.
struct Key {
    HKEY handle = nullptr;
    ~Key() {
        if (handle) ::RegCloseKey(handle);
    }
};

// Tells the top-level windows that the environment changed; whether they answer does not matter.
void broadcastEnvChange() {
    // The wait applies to each top-level window in turn; the 2000 ms limit and SMTO_ABORTIFHUNG
    // keep one hung program from holding up the caller for good.
    DWORD_PTR result = 0;
    ::SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"),
                          SMTO_ABORTIFHUNG, 2000, &result);
}

}  // namespace

UserEnv::UserEnv() = default;

base::Status UserEnv::Set(std::string_view name, std::string_view value) {
    Key key;
    // Opens the key when it is already there and creates it otherwise, asking only for the right
    // to set values.
    LONG rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, kEnvironmentKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key.handle,
                                nullptr);
    if (rc != ERROR_SUCCESS) return base::fail(registryError("RegCreateKeyExW", rc));
    std::wstring wname = widen(name), wvalue = widen(value);
    // The size counts bytes and includes the terminating null: "abc" is stored as (3 + 1) * 2 = 8
    // bytes.
    rc = ::RegSetValueExW(key.handle, wname.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wvalue.c_str()),
                          static_cast<DWORD>((wvalue.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return base::fail(registryError("RegSetValueExW", rc));
    broadcastEnvChange();
    return {};
}

base::Status UserEnv::Unset(std::string_view name) {
    Key key;
    LONG rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, kEnvironmentKey, 0, KEY_SET_VALUE, &key.handle);
    // A missing key, like a missing value below, means there is nothing to remove: that is
    // success, and no broadcast is sent because nothing changed.
    if (rc == ERROR_FILE_NOT_FOUND) return {};
    if (rc != ERROR_SUCCESS) return base::fail(registryError("RegOpenKeyExW", rc));
    rc = ::RegDeleteValueW(key.handle, widen(name).c_str());
    if (rc == ERROR_FILE_NOT_FOUND) return {};
    if (rc != ERROR_SUCCESS) return base::fail(registryError("RegDeleteValueW", rc));
    broadcastEnvChange();
    return {};
}

base::Result<std::optional<std::string>> UserEnv::Get(std::string_view name) {
    std::wstring wname = widen(name);
    // RRF_NOEXPAND returns a reference such as %PATH% as it is stored, not replaced by its current
    // value.
    const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
    // Asking for the size and reading the data are two calls, and another process may change the
    // value between them, so a read that no longer fits starts over.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = 0;
        LONG rc = ::RegGetValueW(HKEY_CURRENT_USER, kEnvironmentKey, wname.c_str(), flags, nullptr, nullptr, &size);
        if (rc == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
        if (rc != ERROR_SUCCESS) return base::fail(registryError("RegGetValueW", rc));
        // One character more than reported: 8 bytes give a buffer of 5 characters, or 10 bytes.
        std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
        DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
        rc = ::RegGetValueW(HKEY_CURRENT_USER, kEnvironmentKey, wname.c_str(), flags, nullptr, buf.data(), &got);
        if (rc == ERROR_MORE_DATA) continue;  // it grew in between
        if (rc == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
        if (rc != ERROR_SUCCESS) return base::fail(registryError("RegGetValueW", rc));
        // got is in bytes and counts the stored null, so 8 bytes become 4 characters and the loop
        // below trims them to 3.
        buf.resize(got / sizeof(wchar_t));
        while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
        return std::optional<std::string>(narrow(buf));
    }
    return base::fail(registryError("RegGetValueW", ERROR_MORE_DATA));
}

}  // namespace corvalet::toolcfg
