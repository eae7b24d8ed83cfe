/*
 * Binds the PATH edits to the registry value of the current user. AddToUserPath and
 * RemoveFromUserPath both go through editUserPath, which opens the key, runs the chosen edit on a
 * RegistryPath, closes the key and announces the change if there was one. Text is UTF-8 outside
 * and UTF-16 at the system calls. Reading and writing are separate calls with no lock between
 * them.
 */
#include "toolinstall/userpath_windows.h"

#include <windows.h>

#include <system_error>

#include "base/wide_text_windows.h"
#include "platform/data_dir.h"

namespace corvalet::toolinstall {
namespace {

using base::narrow;
using base::widen;

// The registry functions return their error code directly, so it is passed in rather than fetched
// with GetLastError.
base::Error registryError(std::string_view op, LONG code) {
    return base::errorf("%s: %s", {op, std::system_category().message(static_cast<int>(code))});
}

// The "Path" value of an open HKEY_CURRENT_USER\Environment key.
class RegistryPath : public PathStore {
public:
    // The key is borrowed: editUserPath opens and closes it, and it must stay open while this
    // object is used.
    explicit RegistryPath(HKEY key) : key_(key) {}

    base::Result<PathValue> Read() override {
        // Size and content come from two calls, and another program may change the value in
        // between. A value that outgrew the buffer is asked for again, up to four times in all,
        // and the type is checked after both calls.
        for (int attempt = 0; attempt < 4; ++attempt) {
            DWORD type = 0, size = 0;
            LONG rc = ::RegQueryValueExW(key_, L"Path", nullptr, &type, nullptr, &size);
            if (rc == ERROR_FILE_NOT_FOUND) return PathValue{"", true, false};
            if (rc != ERROR_SUCCESS) return base::fail(registryError("RegQueryValueExW", rc));
            if (type != REG_SZ && type != REG_EXPAND_SZ) return base::fail(notAStringError(type));
            // Sizes are in bytes. "C:\a" with its terminator takes 10, so the buffer gets 10 / 2 +
            // 1 = 6 characters; the spare one also covers an odd byte count.
            std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
            DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
            rc = ::RegQueryValueExW(key_, L"Path", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
            if (rc == ERROR_MORE_DATA) continue;  // it grew in between
            if (rc != ERROR_SUCCESS) return base::fail(registryError("RegQueryValueExW", rc));
            if (type != REG_SZ && type != REG_EXPAND_SZ) return base::fail(notAStringError(type));
            // A registry string may be stored with no terminator or with several, so the length
            // comes from the bytes received and trailing NULs are then removed.
            buf.resize(got / sizeof(wchar_t));
            while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
            return PathValue{narrow(buf), type == REG_EXPAND_SZ, true};
        }
        return base::fail(registryError("RegQueryValueExW", ERROR_MORE_DATA));
    }

    base::Status Write(std::string_view text, bool expandable) override {
        std::wstring wide = widen(text);
        // The byte count has to include the terminator: four characters are written as (4 + 1) * 2
        // = 10 bytes.
        LONG rc = ::RegSetValueExW(key_, L"Path", 0, expandable ? REG_EXPAND_SZ : REG_SZ,
                                   reinterpret_cast<const BYTE*>(wide.c_str()),
                                   static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
        if (rc != ERROR_SUCCESS) return base::fail(registryError("RegSetValueExW", rc));
        return {};
    }

private:
    HKEY key_;
};

}  // namespace

// CompareStringOrdinal with its ignore-case flag compares by the system's uppercase table, the
// one the file system uses for names.
bool sameFolderText(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // A failed comparison returns 0, which is not CSTR_EQUAL, so the entries then count as
    // different.
    std::wstring wa = widen(a), wb = widen(b);
    return ::CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()),
                                  TRUE) == CSTR_EQUAL;
}

namespace {

// The copy into a string supplies the terminating NUL that a string_view does not promise.
std::string processEnv(std::string_view name) { return platform::getEnv(std::string(name).c_str()); }

using Edit = base::Result<PathChange> (*)(PathStore&, std::string_view, const EnvLookup&);

base::Result<PathChange> editUserPath(std::string_view folder, Edit edit) {
    HKEY key = nullptr;
    LONG rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, L"Environment", 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                                nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return base::fail(registryError("RegCreateKeyExW", rc));
    RegistryPath store(key);
    auto result = edit(store, folder, processEnv);
    ::RegCloseKey(key);
    // Only a written change is announced, since the broadcast can wait up to 5 seconds for each
    // window.
    if (result && result->changed) broadcastEnvChange();
    return result;
}

}  // namespace

void broadcastEnvChange() {
    // Neither the answers nor a timeout are looked at: the value is already stored, so they do not
    // alter the result of the edit.
    DWORD_PTR answer = 0;
    ::SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"),
                          SMTO_ABORTIFHUNG, 5000, &answer);
}

base::Result<PathChange> AddToUserPath(std::string_view folder) { return editUserPath(folder, addToPath); }

base::Result<PathChange> RemoveFromUserPath(std::string_view folder) { return editUserPath(folder, removeFromPath); }

}  // namespace corvalet::toolinstall
