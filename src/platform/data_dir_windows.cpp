#include "platform/data_dir.h"

#include <windows.h>

#include <shlobj.h>

#include <cstring>
#include <string>

#include "platform/wide_text_windows.h"

namespace corvalet::platform {
namespace fs = std::filesystem;

std::string getEnv(const char* name) {
    std::wstring wname = widen(name);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return "";
    std::wstring value(n, L'\0');
    n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n);
    return narrow(value);
}

fs::path homeDir() {
    PWSTR raw = nullptr;
    fs::path out;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &raw))) out = fs::path(raw);
    ::CoTaskMemFree(raw);
    if (out.empty()) {
        std::string profile = getEnv("USERPROFILE");
        if (!profile.empty()) out = profile;
    }
    return out;
}

fs::path appDataDir() {
    PWSTR raw = nullptr;
    fs::path roaming;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &raw))) roaming = fs::path(raw);
    ::CoTaskMemFree(raw);
    if (roaming.empty()) {
        std::string appData = getEnv("APPDATA");
        if (!appData.empty()) roaming = appData;
    }
    if (roaming.empty()) {
        std::error_code ec;
        return fs::temp_directory_path(ec) / "Corvalet";
    }
    return roaming / "Corvalet";
}

}  // namespace corvalet::platform
