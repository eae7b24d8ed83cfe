#include "platform/data_dir.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace corvalet::platform {
namespace fs = std::filesystem;

std::string getEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

fs::path homeDir() {
    if (auto home = getEnv("HOME"); !home.empty()) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    return {};
}

fs::path appDataDir() {
    fs::path config;
    if (auto xdg = getEnv("XDG_CONFIG_HOME"); !xdg.empty() && fs::path(xdg).is_absolute()) {
        config = xdg;
    } else if (auto home = homeDir(); !home.empty()) {
        config = home / ".config";
    }
    if (config.empty()) {
        std::error_code ec;
        return fs::temp_directory_path(ec) / "Corvalet";
    }
    return config / "Corvalet";
}

}  // namespace corvalet::platform
