/*
 * Checks the stores that hold environment variables for the tools: an in-memory map, a quoted
 * assignment file on non-Windows systems, and the user's registry environment on Windows. The pure
 * text functions are tested first, then the store that applies them to a real file, then where
 * that file lives and what happens when no place for it can be found. Get returns a result around
 * an optional, so an absent name is a success holding nullopt and differs from a failed lookup.
 * The Windows part reads the registry back through a separate helper, so a value is not confirmed
 * only by the code that wrote it.
 */
#include "toolcfg/env.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "toolcfg/manager.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace corvalet::toolcfg {
namespace {

using corvalet::testing::readFile;
using corvalet::testing::TempDir;
using corvalet::testing::writeFile;
namespace fs = std::filesystem;

TEST(MemEnv, SetGetUnset) {
    MemEnv env;
    EXPECT_EQ(*env.Get("A"), std::nullopt);
    ASSERT_TRUE(env.Set("A", "1"));
    EXPECT_EQ(*env.Get("A"), "1");
    ASSERT_TRUE(env.Unset("A"));
    // Removing a name that is already gone succeeds, so callers can unset without looking first.
    ASSERT_TRUE(env.Unset("A"));
    EXPECT_TRUE(env.Vars.empty());
}

#ifndef _WIN32
TEST(EnvFile, EditsKeepOtherLines) {
    struct Case {
        std::string before, after;
    };
    // Comments and foreign lines survive, and a new assignment goes at the end. In the third case
    // the first assignment is replaced in place, the later duplicate is dropped and X=1 still ends
    // with a newline. The fourth shows that spaces around the name and the equals sign do not hide
    // an existing assignment.
    std::vector<Case> sets = {
        {"", "CORVALET_API_KEY=\"v\"\n"},
        {"# mine\nPATH=$PATH:/x\n", "# mine\nPATH=$PATH:/x\nCORVALET_API_KEY=\"v\"\n"},
        {"CORVALET_API_KEY=old\nX=1\nCORVALET_API_KEY=dup", "CORVALET_API_KEY=\"v\"\nX=1\n"},
        {" CORVALET_API_KEY = \"old\"\n", "CORVALET_API_KEY=\"v\"\n"},
    };
    for (const auto& c : sets) EXPECT_EQ(envFileSet(c.before, "CORVALET_API_KEY", "v"), c.after) << c.before;
    EXPECT_EQ(envFileUnset("A=1\nCORVALET_API_KEY=\"v\"\n# c\n", "CORVALET_API_KEY"), "A=1\n# c\n");
    // Double quote, backslash, dollar and backtick each gain a backslash. The next check sends the
    // same characters, plus a space and a non-ASCII one, through set and get to show that reading
    // undoes the quoting.
    EXPECT_EQ(envFileQuote("a\"b\\c$d`e"), "\"a\\\"b\\\\c\\$d\\`e\"");
    EXPECT_EQ(envFileGet(envFileSet("", "K", "a\"b\\c$d`e 中"), "K"), "a\"b\\c$d`e 中");
    EXPECT_EQ(envFileGet("K='x y'\n", "K"), "x y");
    EXPECT_EQ(envFileGet("# K=1\n", "K"), std::nullopt);
}

TEST(UserEnv, RewritesItsFileAtomically) {
    TempDir tmp;
    UserEnv env(tmp / "cfg" / "environment.d" / "60-corvalet.conf");
    ASSERT_TRUE(env.Unset("CORVALET_API_KEY"));  // nothing there yet
    EXPECT_FALSE(fs::exists(env.File));
    ASSERT_TRUE(env.Set("CORVALET_API_KEY", "cv-1"));
    EXPECT_EQ(readFile(env.File), "CORVALET_API_KEY=\"cv-1\"\n");
    // Masking with perms::all drops the set-id and sticky bits, leaving the plain 0600 of the file
    // to compare; the folder made for it must be 0700, because the value is a key.
    EXPECT_EQ(fs::status(env.File).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(env.File.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(*env.Get("CORVALET_API_KEY"), "cv-1");

    writeFile(env.File, "# user's\nEDITOR=vim\n" + readFile(env.File));
    ASSERT_TRUE(env.Set("CORVALET_API_KEY", "cv-2"));
    EXPECT_EQ(readFile(env.File), "# user's\nEDITOR=vim\nCORVALET_API_KEY=\"cv-2\"\n");
    ASSERT_TRUE(env.Unset("CORVALET_API_KEY"));
    EXPECT_EQ(readFile(env.File), "# user's\nEDITOR=vim\n");

    // With no other line left, unsetting deletes the file; in the step before, the user's own
    // lines kept it alive.
    writeFile(env.File, "CORVALET_API_KEY=\"x\"\n");
    ASSERT_TRUE(env.Unset("CORVALET_API_KEY"));
    EXPECT_FALSE(fs::exists(env.File));

    // A line break in the value would turn into a second assignment, EVIL=1, so Set must refuse it
    // before creating anything.
    auto bad = env.Set("CORVALET_API_KEY", "a\nEVIL=1");
    ASSERT_FALSE(bad);
    EXPECT_FALSE(fs::exists(env.File));
    EXPECT_FALSE(env.Set("BAD NAME", "x"));
    // The folder still exists but must be empty: any entry here is a temporary file from a rewrite
    // or from the refused calls.
    for (auto& e : fs::directory_iterator(env.File.parent_path())) ADD_FAILURE() << "left behind: " << e.path();
}

TEST(UserEnv, DefaultFileFollowsXdgConfigHome) {
    const char* old = getenv("XDG_CONFIG_HOME");
    // Copied before setenv runs, because the pointer from getenv may no longer be valid once the
    // environment changes.
    std::string saved = old ? old : "";
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(defaultUserEnvFile().value(), fs::path("/cfg/environment.d/60-corvalet.conf"));
    // A relative XDG_CONFIG_HOME is ignored and the path falls back to .config under HOME.
    setenv("XDG_CONFIG_HOME", "relative", 1);
    EXPECT_EQ(defaultUserEnvFile().value(), fs::path(getenv("HOME")) / ".config/environment.d/60-corvalet.conf");
    if (old) {
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
}

// Without HOME and XDG_CONFIG_HOME there is no user file: never one in the working folder.
TEST(UserEnv, WithoutAConfigurationFolderEveryOperationFails) {
    TempDir tmp;
    corvalet::testing::ScopedEnv env;
    env.unset("HOME");
    env.unset("XDG_CONFIG_HOME");
    const fs::path before = fs::current_path();
    // Running inside the empty temp folder makes a write to a relative path visible to the
    // is_empty check below.
    fs::current_path(tmp.path());
    UserEnv user;
    const std::string want = "无法确定环境变量文件的位置：环境变量 HOME 和 XDG_CONFIG_HOME 都没有设置";
    auto set = user.Set("CORVALET_API_KEY", "cv-1");
    auto get = user.Get("CORVALET_API_KEY");
    auto unset = user.Unset("CORVALET_API_KEY");
    // Put back before the assertions, since a failing ASSERT returns from the test and would leave
    // the process in the temp folder.
    fs::current_path(before);
    EXPECT_TRUE(user.File.empty()) << user.File;
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().text(), want);
    ASSERT_FALSE(get);
    EXPECT_EQ(get.error().text(), want);
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().text(), want);
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "nothing written in the working folder";
    ASSERT_FALSE(defaultUserEnvFile());
    EXPECT_FALSE(NewManager(tmp / "data")) << "no home folder";
}
#endif

#ifdef _WIN32
// The registry value as Windows itself reads it: its type and text, or nullopt when absent.
std::optional<std::pair<DWORD, std::wstring>> registryValue(const std::wstring& name) {
    DWORD type = 0, size = 0;
    // A null buffer asks only for the size in bytes; the second call fetches the data. The size
    // counts the terminator: "second" takes 7 wide characters, and the trimming loop brings it
    // back to 6 so it compares equal to a literal.
    LONG rc = RegGetValueW(HKEY_CURRENT_USER, L"Environment", name.c_str(), RRF_RT_ANY, &type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
    EXPECT_EQ(rc, ERROR_SUCCESS);
    std::wstring buf(size / sizeof(wchar_t), L'\0');
    rc = RegGetValueW(HKEY_CURRENT_USER, L"Environment", name.c_str(), RRF_RT_ANY, &type, buf.data(), &size);
    EXPECT_EQ(rc, ERROR_SUCCESS);
    buf.resize(size / sizeof(wchar_t));
    while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
    return std::pair{type, buf};
}

TEST(UserEnvWindows, SetGetUnsetInTheRegistry) {
    // Four random bytes give eight hex digits, which keeps the test away from variables the real
    // user has set. The name is pure ASCII, so widening it character by character is enough.
    std::string name = "CORVALET_TEST_" + base::hexEncode(base::randomBytes(4));
    std::wstring wname(name.begin(), name.end());
    UserEnv env;
    EXPECT_EQ(*env.Get(name), std::nullopt);
    ASSERT_TRUE(env.Unset(name));  // a missing value counts as success
    // The bytes E4 B8 AD are UTF-8 for U+4E2D, so this checks the conversion to UTF-16 on writing
    // and back on reading.
    ASSERT_TRUE(env.Set(name, "cv-\xE4\xB8\xAD-1"));
    auto stored = registryValue(wname);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->first, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(stored->second, L"cv-\u4e2d-1");
    EXPECT_EQ(*env.Get(name), "cv-\xE4\xB8\xAD-1");
    ASSERT_TRUE(env.Set(name, "second"));
    EXPECT_EQ(registryValue(wname)->second, L"second");
    ASSERT_TRUE(env.Unset(name));
    EXPECT_EQ(registryValue(wname), std::nullopt);
    EXPECT_EQ(*env.Get(name), std::nullopt);
    ASSERT_TRUE(env.Unset(name));
}

TEST(UserEnvWindows, CodexTakeoverSetsAndRemovesTheUserVariable) {
    TempDir tmp;
    Manager m;
    m.Home = tmp / "home";
    m.DataDir = tmp / "data";
    // The home and data folders are temporary, but this store writes to the real registry of the
    // current user under the real variable name.
    m.Env = std::make_shared<UserEnv>();
    ASSERT_TRUE(m.ApplyKey("codex", "https://line1.test", "cv-win-key"));
    auto stored = registryValue(L"CORVALET_API_KEY");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->second, L"cv-win-key");
    ASSERT_TRUE(m.Restore("codex"));
    EXPECT_EQ(registryValue(L"CORVALET_API_KEY"), std::nullopt);
    // The takeover found no config.toml, so restoring removes the one it made instead of leaving
    // an empty file.
    EXPECT_FALSE(fs::exists(tmp / "home" / ".codex" / "config.toml"));
}
#endif

}  // namespace
}  // namespace corvalet::toolcfg
