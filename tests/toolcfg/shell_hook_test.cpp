// The Codex key in newly opened terminals: the private file, the marked line in the shells'
// start-up files, real bash and zsh reading the variable, and every start-up file given back
// byte for byte.

#include "toolcfg/shell_hook.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "base/path_text.h"
#include "support/temp_dir.h"
#include "toolcfg/atomic.h"
#include "toolcfg/env.h"
#include "toolcfg/manager.h"
#include "toolcfg/shell_env_file.h"
#include "toolcfg/shell_startup.h"

namespace corvalet::toolcfg {
namespace {

using corvalet::testing::readFile;
using corvalet::testing::TempDir;
using corvalet::testing::writeFile;
namespace fs = std::filesystem;

// Every file under a folder with its bytes (symbolic links as "-> target").
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), root).string();
        if (it->is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            out[rel] = readFile(it->path());
        }
    }
    return out;
}

ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs `shell flags -c 'printf %s "$CORVALET_API_KEY"'` in an environment of its own with the
// given home, the way a newly opened terminal would start, and returns what it printed.
std::string keyInNewShell(const std::string& shell, const std::string& flags, const fs::path& home) {
    const std::string cmd = "env -i HOME=" + shellSingleQuote(home.string()) + " PATH=/usr/bin:/bin TERM=dumb " +
                            shell + " " + flags + " 'printf %s \"$CORVALET_API_KEY\"' 2>/dev/null </dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "<popen failed>";
    std::string out;
    std::array<char, 256> buf{};
    while (auto n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

const std::vector<std::pair<std::string, std::string>> kNewTerminals = {
    {"bash", "-lc"}, {"bash", "-ic"}, {"zsh", "-lc"}, {"zsh", "-ic"}};

TEST(ShellHookText, AddAndRemoveTheLine) {
    const std::string line = "if [ -r '/d/shell-env.sh' ]; then . '/d/shell-env.sh'; fi  # m";
    struct Case {
        std::string before;
        std::string added;  // empty: left as it is
        bool lineFeed;
    };
    std::vector<Case> cases = {
        {"", line + "\n", false},
        {"alias ll='ls -l'\n", "alias ll='ls -l'\n" + line + "\n", false},
        {"export A=1", "export A=1\n" + line + "\n", true},  // no final line feed
        {"a\n" + line + "\nb\n", "", false},                 // already there: unchanged
        {"a\r\nb\r\n", "a\r\nb\r\n" + line + "\n", false},
    };
    for (const auto& c : cases) {
        bool lf = true;
        auto added = shellAddHookLine(c.before, line, lf);
        if (c.added.empty()) {
            EXPECT_FALSE(added) << c.before;
            continue;
        }
        ASSERT_TRUE(added) << c.before;
        EXPECT_EQ(*added, c.added) << c.before;
        EXPECT_EQ(lf, c.lineFeed) << c.before;
        EXPECT_EQ(shellRemoveHookLine(*added, line, lf), c.before) << c.before;
    }
    // The user wrote after the line: only the line goes, and the line feed put before it stays
    // because the user's text now follows it.
    EXPECT_EQ(shellRemoveHookLine("export A=1\n" + line + "\nexport B=2\n", line, true), "export A=1\nexport B=2\n");
    // A line that only looks like ours (an extra space) is the user's.
    EXPECT_EQ(shellRemoveHookLine(line + " \n", line, false), line + " \n");
    EXPECT_EQ(shellRemoveHookLine("a\n", line, false), "a\n");
}

TEST(ShellHookText, PrivateFileQuotesEveryValue) {
    EXPECT_EQ(shellEnvSet("", "K", "a'b"), "export K='a'\\''b'\n");
    EXPECT_EQ(shellEnvSet("export K='1'\nexport J='2'\nexport K='3'\n", "K", "x"), "export K='x'\nexport J='2'\n");
    EXPECT_EQ(shellEnvUnset("export K='1'\nexport J='2'\n", "K"), "export J='2'\n");
    EXPECT_EQ(shellEnvUnset("export KK='1'\n", "K"), "export KK='1'\n");
    EXPECT_EQ(shellHookLine("/家/张 三's/shell-env.sh"),
              "if [ -r '/家/张 三'\\''s/shell-env.sh' ]; then . '/家/张 三'\\''s/shell-env.sh'; fi  " +
                  std::string(kShellHookMarker));
}

// The diagnosis reads the private file with the parser that shares the writer's form: every
// value written comes back as it was, and a line someone wrote by hand reads as a shell reads it.
TEST(ShellHookText, WhatIsWrittenIsReadBack) {
    const std::vector<std::pair<std::string, std::string>> values = {
        {"CORVALET_API_KEY", "cv-abc'def"}, {"B", "两 个 空格  和 \\ 反斜杠"}, {"C", ""}, {"D", "$HOME `x` \"q\""}};
    std::string file;
    for (const auto& [name, value] : values) file = shellEnvSet(file, name, value);
    EXPECT_EQ(parseShellExports(file), values);
    EXPECT_EQ(
        parseShellExports("# note\nexport A=plain rest\nexport B=a\\ b\nexport C='x'y\nunset D\nexport E=1"),
        (std::vector<std::pair<std::string, std::string>>{{"A", "plain"}, {"B", "a b"}, {"C", "xy"}, {"E", "1"}}));
}

TEST(ShellStartupFiles, LoginFileIsTheOneBashReads) {
    TempDir tmp;
    const fs::path home = tmp / "家";
    fs::create_directories(home);
    struct Case {
        std::vector<std::string> present;
        std::string login;
    };
    std::vector<Case> cases = {
        {{}, ".profile"},
        {{".profile"}, ".profile"},
        {{".bash_login", ".profile"}, ".bash_login"},
        {{".bash_profile", ".bash_login", ".profile"}, ".bash_profile"},
    };
    for (const auto& c : cases) {
        for (const char* n : {".bash_profile", ".bash_login", ".profile"}) fs::remove(home / n);
        for (const auto& n : c.present) writeFile(home / n, "# " + n + "\n");
        auto files = shellStartupFiles(home, {});
        ASSERT_EQ(files.size(), 3u);
        EXPECT_EQ(files[0], home / c.login);
        EXPECT_EQ(files[1], home / ".bashrc");
        EXPECT_EQ(files[2], home / ".zshenv");
    }
    EXPECT_EQ(shellStartupFiles(home, tmp / "zdot")[2], tmp / "zdot" / ".zshenv");
}

class ShellHookTest : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path home = tmp / "家 张三";
    fs::path data = tmp / "配置" / "Corvalet";
    ShellHook hook{home, data, {}};

    void SetUp() override { fs::create_directories(home); }
};

TEST_F(ShellHookTest, NewTerminalsSeeEachSwitchAndRestoreGivesEveryFileBack) {
    // A home as users have it: a .profile and a .bashrc without a final line feed, no zsh file.
    writeFile(home / ".profile", "# ~/.profile\nif [ -n \"$BASH_VERSION\" ]; then . \"$HOME/.bashrc\"; fi\n");
    writeFile(home / ".bashrc", "case $- in *i*) ;; *) return;; esac\nalias ll='ls -l'");
    fs::permissions(home / ".bashrc", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const auto before = tree(home);

    ASSERT_TRUE(hook.Set("CORVALET_API_KEY", "cv-第一把'key"));
    for (const auto& [shell, flags] : kNewTerminals) {
        EXPECT_EQ(keyInNewShell(shell, flags, home), "cv-第一把'key") << shell << " " << flags;
    }
    EXPECT_EQ(fs::status(hook.EnvFile()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(home / ".bashrc").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto entries = hook.Entries();
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 3u);

    // Another key: the start-up files already read the private file and are not written again.
    std::map<std::string, ino_t> inodes;
    for (const auto& n : {".profile", ".bashrc", ".zshenv"}) inodes[n] = inode(home / n);
    ASSERT_TRUE(hook.Set("CORVALET_API_KEY", "cv-second"));
    for (const auto& [shell, flags] : kNewTerminals) {
        EXPECT_EQ(keyInNewShell(shell, flags, home), "cv-second") << shell << " " << flags;
    }
    for (const auto& [n, ino] : inodes) EXPECT_EQ(inode(home / n), ino) << n << " was rewritten";

    ASSERT_TRUE(hook.Unset("CORVALET_API_KEY"));
    EXPECT_EQ(tree(home), before);
    for (const auto& [shell, flags] : kNewTerminals)
        EXPECT_EQ(keyInNewShell(shell, flags, home), "") << shell << " " << flags;
    EXPECT_FALSE(fs::exists(hook.EnvFile()));
    EXPECT_FALSE(fs::exists(hook.RecordFile()));
    EXPECT_TRUE(tree(data / "backups").empty());
}

TEST_F(ShellHookTest, RestoreKeepsWhatTheUserWroteSince) {
    writeFile(home / ".bashrc", "alias ll='ls -l'\n");
    ASSERT_TRUE(hook.Set("CORVALET_API_KEY", "cv-1"));
    // The user adds lines after ours and edits the created .zshenv.
    writeFile(home / ".bashrc", readFile(home / ".bashrc") + "export EDITOR=vim\n");
    writeFile(home / ".zshenv", "setopt nobeep\n" + readFile(home / ".zshenv"));
    ASSERT_TRUE(hook.Unset("CORVALET_API_KEY"));
    EXPECT_EQ(readFile(home / ".bashrc"), "alias ll='ls -l'\nexport EDITOR=vim\n");
    EXPECT_EQ(readFile(home / ".zshenv"), "setopt nobeep\n");
    EXPECT_FALSE(fs::exists(home / ".profile"));  // made by the hook, untouched since
}

TEST_F(ShellHookTest, LinkedStartupFileIsWrittenThroughAndComesBack) {
    fs::create_directories(tmp / "dotfiles");
    writeFile(tmp / "dotfiles" / "bashrc", "# mine\n");
    fs::create_symlink(tmp / "dotfiles" / "bashrc", home / ".bashrc");
    ASSERT_TRUE(hook.Set("CORVALET_API_KEY", "cv-1"));
    EXPECT_TRUE(fs::is_symlink(home / ".bashrc"));
    EXPECT_EQ(keyInNewShell("bash", "-ic", home), "cv-1");
    ASSERT_TRUE(hook.Unset("CORVALET_API_KEY"));
    EXPECT_TRUE(fs::is_symlink(home / ".bashrc"));
    EXPECT_EQ(readFile(tmp / "dotfiles" / "bashrc"), "# mine\n");
}

TEST_F(ShellHookTest, FailedWritePutsEveryFileBack) {
    writeFile(home / ".bash_profile", "# login\n");
    writeFile(home / ".bashrc", "# rc\n");
    const auto before = tree(home);
    int writes = 0;
    hook.WriteFile = [&](const fs::path& p, std::string_view b) -> base::Status {
        if (p.filename() == ".zshenv") return base::fail("磁盘已满（测试）");
        ++writes;
        return writeFileAtomic(p, b);
    };
    auto st = hook.Set("CORVALET_API_KEY", "cv-1");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("磁盘已满（测试）"), std::string::npos) << st.error().text();
    EXPECT_GT(writes, 2);  // the two bash files were changed before the failure
    EXPECT_EQ(tree(home), before);
    EXPECT_FALSE(fs::exists(hook.EnvFile()));
    EXPECT_FALSE(fs::exists(hook.RecordFile()));
    EXPECT_TRUE(!fs::exists(data / "backups") || tree(data / "backups").empty());
}

TEST_F(ShellHookTest, DeletedStartupFileComesBackFromItsBackup) {
    writeFile(home / ".bashrc", "# rc\n");
    ASSERT_TRUE(hook.Set("CORVALET_API_KEY", "cv-1"));
    fs::remove(home / ".bashrc");
    ASSERT_TRUE(hook.Unset("CORVALET_API_KEY"));
    EXPECT_EQ(readFile(home / ".bashrc"), "# rc\n");
}

// The user environment as the takeover manager uses it: a Codex switch, another switch and the
// restore go through environment.d and the shells alike.
TEST(UserEnvShells, CodexTakeoverReachesNewTerminalsAndRestoreUndoesIt) {
    TempDir tmp;
    const fs::path home = tmp / "家";
    fs::create_directories(home);
    writeFile(home / ".bashrc", "# rc");
    const auto before = tree(home);

    Manager m;
    m.Home = home;
    m.DataDir = home / ".config" / "Corvalet";
    auto env = std::make_shared<UserEnv>(home / ".config" / "environment.d" / "60-corvalet.conf");
    env->Shell = std::make_shared<ShellHook>(home, m.DataDir, fs::path());
    m.Env = env;

    ASSERT_TRUE(m.ApplyKey("codex", "https://127.0.0.1:1", "cv-one"));
    EXPECT_EQ(keyInNewShell("bash", "-lc", home), "cv-one");
    EXPECT_EQ(keyInNewShell("zsh", "-ic", home), "cv-one");
    EXPECT_EQ(*env->Get("CORVALET_API_KEY"), "cv-one");
    ASSERT_TRUE(m.ApplyKey("codex", "https://127.0.0.1:1", "cv-two"));
    EXPECT_EQ(keyInNewShell("bash", "-ic", home), "cv-two");
    EXPECT_EQ(keyInNewShell("zsh", "-lc", home), "cv-two");

    ASSERT_TRUE(m.Restore("codex"));
    ASSERT_TRUE(m.ClearEnv());
    auto after = tree(home);
    // The data folder stays (takeover.json's home); everything else is as it was.
    std::erase_if(after, [](const auto& kv) { return kv.first.starts_with(".config/Corvalet/"); });
    EXPECT_EQ(after, before);
    EXPECT_EQ(keyInNewShell("bash", "-ic", home), "");
}

// Every file under a folder with its inode and modification time, to tell a write from none.
std::map<std::string, std::pair<ino_t, fs::file_time_type>> identities(const fs::path& root) {
    std::map<std::string, std::pair<ino_t, fs::file_time_type>> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file())
            out[fs::relative(it->path(), root).string()] = {inode(it->path()), it->last_write_time()};
    }
    return out;
}

// A launch applies the profile already in force. It writes nothing while every shell still reads
// the key, and it brings back whatever a new terminal would miss: a start-up line the user took
// out, a deleted start-up file, the private file deleted or holding another key. A start-up file
// the user changed beyond taking the line out is given back as they left it when the key goes.
TEST(UserEnvShells, UnchangedLaunchBringsBackWhatNewTerminalsWouldMiss) {
    const std::string key = "cv-当前";
    struct Case {
        std::string name;
        std::function<void(const fs::path& home, const fs::path& data)> drift;  // null: nothing
        std::vector<std::pair<std::string, std::string>> terminals;             // checked after the launch
        std::string bashrcAfterRestore = "# rc";  // the user's file once the key is removed again
    };
    const std::string bashrcEdited = "# rc\nalias ll='ls -l'  # 用户加的\n";
    const std::vector<Case> cases = {
        {"unchanged", nullptr, kNewTerminals},
        {"line taken out of .bashrc",
         [](const fs::path& home, const fs::path&) { writeFile(home / ".bashrc", "# rc\n"); },
         {{"bash", "-ic"}}},
        {"line taken out of .bashrc, which was edited too",
         [&](const fs::path& home, const fs::path&) { writeFile(home / ".bashrc", bashrcEdited); },
         {{"bash", "-ic"}},
         bashrcEdited},
        {".zshenv deleted",
         [](const fs::path& home, const fs::path&) { fs::remove(home / ".zshenv"); },
         {{"zsh", "-lc"}, {"zsh", "-ic"}}},
        {"private file deleted",
         [](const fs::path&, const fs::path& data) { fs::remove(data / std::string(kShellEnvFileName)); },
         kNewTerminals},
        {"private file holds another key",
         [](const fs::path&, const fs::path& data) {
             writeFile(data / std::string(kShellEnvFileName), "export CORVALET_API_KEY='cv-旧'\n");
         },
         kNewTerminals},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path home = tmp / "家 李四";
        const fs::path data = home / ".config" / "Corvalet";
        fs::create_directories(home);
        writeFile(home / ".bashrc", "# rc");
        writeFile(home / ".profile", "# profile\n");

        Manager m;
        m.Home = home;
        m.DataDir = data;
        auto env = std::make_shared<UserEnv>(home / ".config" / "environment.d" / "60-corvalet.conf");
        env->Shell = std::make_shared<ShellHook>(home, data, fs::path());
        m.Env = env;
        ASSERT_TRUE(m.ApplyKey("codex", "https://127.0.0.1:1", key));
        const auto backupsBefore = *env->Shell->Entries();
        // Back-dated, so that a rewrite within the same clock tick still shows.
        for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_regular_file()) fs::last_write_time(it->path(), it->last_write_time() - std::chrono::hours(1));
        }
        if (c.drift) c.drift(home, data);
        const auto filesBefore = tree(home);
        const auto idsBefore = identities(home);

        bool changed = true;
        auto st = m.ApplyKey("codex", "https://127.0.0.1:1", key, &changed);
        ASSERT_TRUE(st) << st.error().text();
        EXPECT_EQ(changed, c.drift != nullptr);
        if (!c.drift) {
            EXPECT_EQ(tree(home), filesBefore);
            EXPECT_EQ(identities(home), idsBefore);
        }
        for (const auto& [shell, flags] : c.terminals)
            EXPECT_EQ(keyInNewShell(shell, flags, home), key) << shell << " " << flags;

        // The backup of a file the user only took the line out of is still the file before the
        // first change.
        auto entries = *env->Shell->Entries();
        ASSERT_EQ(entries.size(), backupsBefore.size());
        for (const auto& e : entries) {
            if (c.bashrcAfterRestore == "# rc" || e.File != base::pathToUtf8(home / ".bashrc")) {
                auto earlier = std::find_if(backupsBefore.begin(), backupsBefore.end(),
                                            [&](const ShellHookEntry& b) { return b.File == e.File; });
                ASSERT_NE(earlier, backupsBefore.end());
                EXPECT_EQ(e.Backup, earlier->Backup);
            }
        }

        ASSERT_TRUE(m.Restore("codex"));
        ASSERT_TRUE(m.ClearEnv());
        EXPECT_EQ(readFile(home / ".bashrc"), c.bashrcAfterRestore);
        EXPECT_EQ(readFile(home / ".profile"), "# profile\n");
        EXPECT_FALSE(fs::exists(home / ".zshenv"));
        EXPECT_EQ(keyInNewShell("bash", "-ic", home), "");
        // No backup is left behind, the replaced one included.
        std::error_code ec;
        EXPECT_TRUE(fs::is_empty(data / "backups" / std::string(kShellHookBackupFolder), ec) || ec);
    }
}

// A failure of the shells' side leaves environment.d as it was, so both places agree.
TEST(UserEnvShells, ShellFailureUndoesTheSessionFile) {
    TempDir tmp;
    const fs::path home = tmp / "家";
    fs::create_directories(home);
    UserEnv env(tmp / "environment.d" / "60-corvalet.conf");
    writeFile(env.File, "EDITOR=vim\n");
    env.Shell = std::make_shared<ShellHook>(home, tmp / "data", fs::path());
    env.Shell->WriteFile = [](const fs::path& p, std::string_view b) -> base::Status {
        if (p.filename() == ".bashrc") return base::fail("只读（测试）");
        return writeFileAtomic(p, b);
    };
    ASSERT_FALSE(env.Set("CORVALET_API_KEY", "cv-1"));
    EXPECT_EQ(readFile(env.File), "EDITOR=vim\n");
    EXPECT_TRUE(tree(home).empty());
}

}  // namespace
}  // namespace corvalet::toolcfg
