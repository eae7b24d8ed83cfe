/*
 * Tests how the program finds its folders from environment variables alone. On POSIX systems that
 * is XDG_CONFIG_HOME or XDG_DATA_HOME with HOME as the fallback, on Windows APPDATA and
 * USERPROFILE. Each platform has its own tests, and a last one, shared through two constants for
 * the variable names, checks that non-ASCII folders survive. The tests change the process's
 * environment through ScopedEnv, so each sets or unsets the variables it depends on.
 */
#include "platform/data_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvalet::platform {
namespace {
namespace fs = std::filesystem;
using corvalet::testing::ScopedEnv;

#ifndef _WIN32
// An absolute XDG_CONFIG_HOME wins and does not need HOME. An empty or relative one counts as
// unset, and if HOME is also unset or empty the result is an error, not a guessed folder.
TEST(DataDir, FollowsTheUsersConfigurationFolder) {
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::string want;  // the folder, or the start of the error
    } cases[] = {
        {"/cfg", "/home/u", "/cfg/Corvalet"},
        {std::nullopt, "/home/u", "/home/u/.config/Corvalet"},
        {"", "/home/u", "/home/u/.config/Corvalet"},
        {"relative/cfg", "/home/u", "/home/u/.config/Corvalet"},  // a relative folder is not trusted
        {"/cfg", std::nullopt, "/cfg/Corvalet"},
        // Never a folder in /tmp shared with every user of the machine.
        {std::nullopt, std::nullopt, "无法确定数据文件夹：环境变量 HOME 和 XDG_CONFIG_HOME 都没有设置"},
        {"relative/cfg", "", "无法确定数据文件夹：环境变量 HOME 和 XDG_CONFIG_HOME 都没有设置"},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        // Unsetting matters as much as setting: a value from the machine running the tests would
        // otherwise decide the case.
        c.xdg ? env.set("XDG_CONFIG_HOME", *c.xdg) : env.unset("XDG_CONFIG_HOME");
        c.home ? env.set("HOME", *c.home) : env.unset("HOME");
        auto dir = appDataDir();
        std::string label = c.xdg.value_or("(unset)") + " " + c.home.value_or("(unset)");
        // An expected folder starts with a slash and an error text does not, so one field serves
        // both outcomes.
        if (c.want.starts_with("/")) {
            ASSERT_TRUE(dir) << label << ": " << dir.error().text();
            EXPECT_EQ(*dir, fs::path(c.want)) << label;
        } else {
            ASSERT_FALSE(dir) << label << ": " << *dir;
            EXPECT_EQ(dir.error().text(), c.want) << label;
        }
    }
}

TEST(DataDir, HomeAndDataFolderFollowTheEnvironmentOnly) {
    ScopedEnv env;
    env.unset("HOME");
    env.unset("XDG_DATA_HOME");
    ASSERT_FALSE(homeDir());
    EXPECT_EQ(homeDir().error().text(), "无法确定用户主目录：环境变量 HOME 没有设置");
    // With neither variable set there is nothing to build the data folder from, so it fails like
    // the home folder.
    EXPECT_FALSE(userDataDir());
    env.set("XDG_DATA_HOME", "/data");
    // HOME is still unset here, so an absolute XDG_DATA_HOME is enough on its own.
    EXPECT_EQ(userDataDir().value(), fs::path("/data"));
    env.set("HOME", "/home/u");
    env.set("XDG_DATA_HOME", "relative");
    // The relative value is passed over and the default under HOME is used.
    EXPECT_EQ(userDataDir().value(), fs::path("/home/u/.local/share"));
    EXPECT_EQ(homeDir().value(), fs::path("/home/u"));
}

// These names let the shared test below run unchanged on both platforms; the other branch defines
// the same two constants.
constexpr const char* kHomeVariable = "HOME";
constexpr const char* kConfigVariable = "XDG_CONFIG_HOME";
#else
TEST(DataDir, IsCorvaletInTheRoamingApplicationData) {
    auto dir = appDataDir();
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(dir->filename(), "Corvalet");
    EXPECT_TRUE(fs::is_directory(dir->parent_path()));
    fs::path appData = envPath("APPDATA");
    ASSERT_FALSE(appData.empty());
    // Compares the folders on disk rather than their spelling, so both must exist.
    EXPECT_TRUE(fs::equivalent(dir->parent_path(), appData));
}

constexpr const char* kHomeVariable = "USERPROFILE";
constexpr const char* kConfigVariable = "APPDATA";
#endif

// A profile such as C:\Users\张三 arrives as it is: the wide environment, never the ANSI one.
TEST(DataDir, NonAsciiFoldersArriveUnchanged) {
    // Supplies an absolute starting path. The user folders below it are never created, since only
    // the paths are compared.
    corvalet::testing::TempDir tmp;
    for (const char8_t* name : {u8"张三", u8"José"}) {
        // A path built from char8_t text is read as UTF-8 on each platform, whatever the local
        // code page.
        const fs::path user = tmp.path() / fs::path(name);
        ScopedEnv env;
        env.set(kHomeVariable, user);
        env.set(kConfigVariable, user / "AppData" / "Roaming");
        env.set("CLAUDE_CONFIG_DIR", user / fs::path(u8"配置"));
        EXPECT_EQ(homeDir().value(), user);
        EXPECT_EQ(userConfigDir().value(), user / "AppData" / "Roaming");
        EXPECT_EQ(appDataDir().value(), user / "AppData" / "Roaming" / "Corvalet");
        EXPECT_EQ(envPath("CLAUDE_CONFIG_DIR"), user / fs::path(u8"配置"));
        // getEnv returns plain bytes, so the UTF-8 name is copied byte by byte into a std::string
        // for the comparison.
        const std::u8string utf8(name);
        EXPECT_TRUE(getEnv(kHomeVariable).ends_with(std::string(utf8.begin(), utf8.end()))) << getEnv(kHomeVariable);
    }
}

}  // namespace
}  // namespace corvalet::platform
