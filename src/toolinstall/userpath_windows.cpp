// The user's PATH in the registry, HKEY_CURRENT_USER\Environment, value "Path".

#include <windows.h>

#include <system_error>

#include "base/wide_text_windows.h"
#include "platform/data_dir.h"
#include "toolinstall/userpath.h"

namespace corvalet::toolinstall {

namespace {

using base::narrow;
using base::widen;

base::Error registryError(std::string_view op, LONG code) {
    return base::errorf("%s: %s", {op, std::system_category().message(static_cast<int>(code))});
}

class RegistryPath final : public PathStore {
public:
    explicit RegistryPath(HKEY key) : key_(key) {}

    base::Result<Value> Read() override {
        DWORD type = 0, size = 0;
        LONG rc = ::RegQueryValueExW(key_, L"Path", nullptr, &type, nullptr, &size);
        if (rc == ERROR_FILE_NOT_FOUND) return Value{"", true, false};
        if (rc != ERROR_SUCCESS) return base::fail(registryError("RegQueryValueExW", rc));
        if (type != REG_SZ && type != REG_EXPAND_SZ) {
            return base::fail(base::format("用户 PATH 的类型不是字符串（%d），为避免破坏它不做修改", {static_cast<int>(type)}));
        }
        std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
        DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
        rc = ::RegQueryValueExW(key_, L"Path", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
        if (rc != ERROR_SUCCESS) return base::fail(registryError("RegQueryValueExW", rc));
        buf.resize(got / sizeof(wchar_t));
        while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
        return Value{narrow(buf), type == REG_EXPAND_SZ, true};
    }

    base::Status Write(const std::string& text, bool expandable) override {
        std::wstring w = widen(text);
        LONG rc = ::RegSetValueExW(key_, L"Path", 0, expandable ? REG_EXPAND_SZ : REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                                   static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
        if (rc != ERROR_SUCCESS) return base::fail(registryError("RegSetValueExW", rc));
        return {};
    }

private:
    HKEY key_;
};

std::string processLookup(const std::string& name) { return platform::getEnv(name.c_str()); }

// Running programs that listen (Explorer first) reload the environment for what they start next.
void broadcastEnvChange() {
    DWORD_PTR result = 0;
    ::SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"), SMTO_ABORTIFHUNG, 5000,
                          &result);
}

}  // namespace

base::Result<bool> AddToUserPath(const std::string& folder) {
    HKEY key = nullptr;
    LONG rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, L"Environment", 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return base::fail(registryError("RegCreateKeyExW", rc));
    RegistryPath store(key);
    auto [added, status] = addToPath(store, folder, processLookup);
    if (added && status) broadcastEnvChange();
    ::RegCloseKey(key);
    if (!status) return base::fail(status.error());
    return added;
}

}  // namespace corvalet::toolinstall
