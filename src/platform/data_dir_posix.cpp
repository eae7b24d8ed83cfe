#include "platform/data_dir.h"

#include <cstdlib>

namespace corvalet::platform {
namespace fs = std::filesystem;

namespace {

// The XDG rules ignore a relative value.
fs::path xdgDir(const char* name) {
    fs::path dir = envPath(name);
    return dir.is_absolute() ? dir : fs::path();
}

}  // namespace

std::string getEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

fs::path envPath(const char* name) { return fs::path(getEnv(name)); }

// No guess from the password database: the tools themselves follow $HOME, and a folder they do
// not use would be taken over in vain.
base::Result<fs::path> homeDir() {
    fs::path home = envPath("HOME");
    if (home.empty()) return base::fail("无法确定用户主目录：环境变量 HOME 没有设置");
    return home;
}

base::Result<fs::path> userConfigDir() {
    if (fs::path xdg = xdgDir("XDG_CONFIG_HOME"); !xdg.empty()) return xdg;
    if (auto home = homeDir()) return *home / ".config";
    return base::fail("无法确定用户配置目录：环境变量 HOME 和 XDG_CONFIG_HOME 都没有设置");
}

base::Result<fs::path> appDataDir() {
    // Never /tmp/Corvalet: every user of the machine could read and plant files there.
    if (auto config = userConfigDir()) return *config / "Corvalet";
    return base::fail("无法确定数据文件夹：环境变量 HOME 和 XDG_CONFIG_HOME 都没有设置");
}

base::Result<fs::path> userDataDir() {
    if (fs::path xdg = xdgDir("XDG_DATA_HOME"); !xdg.empty()) return xdg;
    if (auto home = homeDir()) return *home / ".local" / "share";
    return base::fail("无法确定用户数据目录：环境变量 HOME 和 XDG_DATA_HOME 都没有设置");
}

}  // namespace corvalet::platform
