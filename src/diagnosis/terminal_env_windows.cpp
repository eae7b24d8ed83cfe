// Windows: what a terminal opened now gets: the system's variables from the registry, then the
// user's (which win, except Path, which is the system's followed by the user's), over what this
// process has.

#include <windows.h>

#include <map>
#include <vector>

#include "diagnosis/text.h"

#include "base/wide_text_windows.h"
#include "diagnosis/gather.h"

namespace corvalet::diagnosis {
namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kSystemKey = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr const char* kSystemKeyText = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

// Makes the lookup key, since Windows ignores case in variable names. The cast matters because
// toupper is undefined for negative values, which bytes above 0x7f are where char is signed.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Every string value of one key, REG_EXPAND_SZ values expanded as a new process would see them.
std::vector<std::pair<std::string, std::string>> readValues(HKEY hive, const wchar_t* path) {
    std::vector<std::pair<std::string, std::string>> out;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(hive, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return out;
    for (DWORD i = 0;; ++i) {
        wchar_t name[16384];
        DWORD nameLen = 16384, type = 0, size = 0;
        LSTATUS rc = ::RegEnumValueW(key, i, name, &nameLen, nullptr, &type, nullptr, &size);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) continue;
        // Registry strings may be stored without a terminator, so one spare zero character is
        // added: 10 bytes give 5 + 1 = 6 characters. The resize below cuts at the first zero,
        // dropping a stored terminator and the spare.
        std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
        // The first call replaced the capacity with the name's length without its terminator, so
        // the second would lack room if this were not set back.
        nameLen = 16384;
        DWORD got = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        if (::RegEnumValueW(key, i, name, &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &got) !=
            ERROR_SUCCESS) {
            continue;
        }
        data.resize(wcsnlen(data.c_str(), data.size()));
        if (type == REG_EXPAND_SZ) {
            // This call returns the needed length including the terminator, hence the n - 1 below.
            // If expansion fails, the unexpanded text is kept.
            DWORD n = ::ExpandEnvironmentStringsW(data.c_str(), nullptr, 0);
            std::wstring expanded(n, L'\0');
            if (n && ::ExpandEnvironmentStringsW(data.c_str(), expanded.data(), n)) {
                expanded.resize(n - 1);
                data = expanded;
            }
        }
        out.emplace_back(base::narrow(std::wstring_view(name, nameLen)), base::narrow(data));
    }
    ::RegCloseKey(key);
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parseEnvironmentD(std::string_view) { return {}; }

std::vector<EnvFact> platformTerminalEnv(const GatherOptions& o) {
    std::vector<EnvFact> out;
    std::map<std::string, std::size_t> at;  // upper-case name -> index
    // A repeated name replaces the earlier fact at its old position, so the last source wins. The
    // order of the loops below is therefore the order of precedence: process, system, user.
    auto put = [&](EnvFact e) {
        auto k = upper(e.name);
        if (auto it = at.find(k); it != at.end()) {
            out[it->second] = std::move(e);
        } else {
            at[k] = out.size();
            out.push_back(std::move(e));
        }
    };
    for (const auto& kv : o.processEnv) {
        auto eq = kv.find('=');
        // Windows keeps per-drive folders in entries such as =C:=C:\work; their name would come
        // out empty, so they are dropped.
        if (eq == std::string::npos || eq == 0) continue;
        put(EnvFact{kv.substr(0, eq), kv.substr(eq + 1), "当前进程的环境（新终端不一定有）", {}});
    }
    std::string systemPath, userPath;
    for (auto& [name, value] : readValues(HKEY_LOCAL_MACHINE, kSystemKey)) {
        if (upper(name) == "PATH") systemPath = value;
        put(EnvFact{name, value, std::string("系统环境变量（") + kSystemKeyText + "）",
                    formatText("reg delete \"{}\" /v {} /f（以管理员身份运行）", kSystemKeyText, name)});
    }
    for (auto& [name, value] : readValues(HKEY_CURRENT_USER, L"Environment")) {
        if (upper(name) == "PATH") userPath = value;
        put(EnvFact{name, value, "用户环境变量（HKCU\\Environment）",
                    formatText("reg delete HKCU\\Environment /v {} /f", name)});
    }
    // Must follow both loops, because the user's Path has by then replaced the system's entry.
    // C:\a and C:\b become C:\a;C:\b, and a missing part leaves no stray separator. With neither,
    // the process's own value stays.
    if (!systemPath.empty() || !userPath.empty()) {
        std::string path = systemPath;
        if (!userPath.empty()) path += (path.empty() ? "" : ";") + userPath;
        put(EnvFact{"PATH", path, "系统和用户环境变量的 Path", {}});
    }
    return out;
}

SystemFacts platformSystemFacts() {
    SystemFacts s;
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW v{};
    // The size must be set before the call, which uses it to recognise the structure. A zero
    // result means success; otherwise only the plain name is reported.
    v.dwOSVersionInfoSize = sizeof(v);
    if (auto fn =
            reinterpret_cast<RtlGetVersionFn>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion"));
        fn && fn(&v) == 0) {
        s.os = formatText("Windows {}.{}（版本号 {}）", v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber);
    } else {
        s.os = "Windows";
    }
    wchar_t name[LOCALE_NAME_MAX_LENGTH];
    if (::GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) > 0) s.language = base::narrow(name);
    wchar_t ui[LOCALE_NAME_MAX_LENGTH];
    ULONG count = 0, len = LOCALE_NAME_MAX_LENGTH;
    if (::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, ui, &len) && count > 0) {
        s.language += "（界面 " + base::narrow(ui) + "）";
    }
    s.codePage = formatText("ANSI {}，控制台 {}", ::GetACP(), ::GetConsoleOutputCP());
    return s;
}

fs::path platformManagedSettings() {
    // Current versions read it from Program Files; older ones from ProgramData. The first that
    // exists is the one in force.
    wchar_t buf[MAX_PATH];
    fs::path pf =
        ::GetEnvironmentVariableW(L"ProgramFiles", buf, MAX_PATH) ? fs::path(buf) : fs::path(L"C:\\Program Files");
    fs::path current = pf / L"ClaudeCode" / L"managed-settings.json";
    fs::path pd =
        ::GetEnvironmentVariableW(L"ProgramData", buf, MAX_PATH) ? fs::path(buf) : fs::path(L"C:\\ProgramData");
    fs::path older = pd / L"ClaudeCode" / L"managed-settings.json";
    std::error_code ec;
    // The error_code overload does not throw, and a path that cannot be checked counts as absent.
    // If neither file exists, the current location is returned, so callers still have to test for
    // the file.
    if (!fs::exists(current, ec) && fs::exists(older, ec)) return older;
    return current;
}

}  // namespace corvalet::diagnosis
