/*
 * Finds the folders in two steps: an environment variable first, then the system's known folder
 * when the variable gives nothing. The helpers report failure as an empty path, which lets each
 * lookup fall through to the next source until one fails with a message. appDataDir builds on
 * userConfigDir and adds a temporary folder as its last resort.
 */
#include "platform/data_dir.h"

#include <windows.h>

#include <shlobj.h>

#include <string>

#include "base/wide_text_windows.h"

namespace corvalet::platform {
namespace fs = std::filesystem;

namespace {

std::wstring wideEnv(const char* name) {
    std::wstring wname = base::widen(name);
    // With no buffer the call returns the size including the final zero; the second call returns
    // the length without it. A value of 4 characters gives 5, then 4, and the resize drops the
    // zero. Unset and empty variables both end as empty text.
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n);
    return value;
}

fs::path knownFolder(REFKNOWNFOLDERID id) {
    PWSTR raw = nullptr;
    fs::path out;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &raw))) out = fs::path(raw);
    ::CoTaskMemFree(raw);
    // The buffer is freed after a failure too; CoTaskMemFree ignores null.
    return out;
}

}  // namespace

std::string getEnv(const char* name) { return base::narrow(wideEnv(name)); }

fs::path envPath(const char* name) { return fs::path(wideEnv(name)); }

// The environment first, as the coding tools themselves look (and as tests can point it).
base::Result<fs::path> homeDir() {
    if (fs::path profile = envPath("USERPROFILE"); !profile.empty()) return profile;
    if (fs::path profile = knownFolder(FOLDERID_Profile); !profile.empty()) return profile;
    return base::fail("无法确定用户主目录：环境变量 USERPROFILE 没有设置");
}

base::Result<fs::path> userConfigDir() {
    if (fs::path roaming = envPath("APPDATA"); !roaming.empty()) return roaming;
    if (fs::path roaming = knownFolder(FOLDERID_RoamingAppData); !roaming.empty()) return roaming;
    return base::fail("无法确定用户配置目录：环境变量 APPDATA 没有设置");
}

base::Result<fs::path> appDataDir() {
    if (auto roaming = userConfigDir()) return *roaming / L"Corvalet";
    // The user's own temporary folder, under the profile: not shared with other users.
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec || temp.empty()) return base::fail("无法确定数据文件夹：环境变量 APPDATA 没有设置");
    return temp / L"Corvalet";
}

}  // namespace corvalet::platform
