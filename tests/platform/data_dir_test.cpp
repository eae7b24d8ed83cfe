#include "platform/data_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace corvalet::platform {
namespace {
namespace fs = std::filesystem;

// Sets or removes an environment variable for one test and puts the old value back.
class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~EnvVar() { set(old_); }

private:
    void set(const std::optional<std::string>& value) {
#ifdef _WIN32
        ::_putenv_s(name_, value ? value->c_str() : "");
#else
        if (value) ::setenv(name_, value->c_str(), 1);
        else ::unsetenv(name_);
#endif
    }
    const char* name_;
    std::optional<std::string> old_;
};

#ifndef _WIN32
TEST(DataDir, FollowsTheUsersConfigurationFolder) {
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::string want;
    } cases[] = {
        {"/cfg", "/home/u", "/cfg/Corvalet"},
        {std::nullopt, "/home/u", "/home/u/.config/Corvalet"},
        {"", "/home/u", "/home/u/.config/Corvalet"},
        {"relative/cfg", "/home/u", "/home/u/.config/Corvalet"},  // a relative folder is not trusted
    };
    for (const auto& c : cases) {
        EnvVar xdg("XDG_CONFIG_HOME", c.xdg);
        EnvVar home("HOME", c.home);
        EXPECT_EQ(appDataDir(), fs::path(c.want)) << c.xdg.value_or("(unset)");
    }
}
#else
TEST(DataDir, IsCorvaletInTheRoamingApplicationData) {
    fs::path dir = appDataDir();
    EXPECT_EQ(dir.filename(), "Corvalet");
    EXPECT_TRUE(fs::is_directory(dir.parent_path())) << dir.string();
    std::string appData = getEnv("APPDATA");
    ASSERT_FALSE(appData.empty());
    EXPECT_TRUE(fs::equivalent(dir.parent_path(), fs::path(appData))) << dir.string() << " vs " << appData;
}
#endif

}  // namespace
}  // namespace corvalet::platform
