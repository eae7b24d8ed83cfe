// The ways Linux users install the two tools: the native Claude Code installer's versioned
// programs behind ~/.local/bin/claude, npm with a moved global prefix, nvm and volta. Each
// layout is built in a home with a Chinese name and must be found, and a running native Claude
// Code must be recognised whatever its program is called.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "base/spawn_posix.h"
#include "fake_tools.h"
#include "support/temp_dir.h"
#include "toolrun/detect.h"
#include "toolrun/exe_path.h"
#include "toolrun/running.h"

namespace corvalet::toolrun {
namespace {
namespace fs = std::filesystem;
using testsupport::makeFakeNative;
using testsupport::makeFakeTool;

struct Layout {
    const char* what;
    const char* slug;
    // Builds the layout under the home (and the other folder); returns the path Detect must find,
    // relative to the test's root folder.
    std::function<fs::path(const fs::path& home, const fs::path& other)> build;
    // Settings of the environment beyond the home.
    std::function<void(Env&, const fs::path& home, const fs::path& other)> configure = nullptr;
};

fs::path link(const fs::path& target, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
    return at;
}

TEST(LinuxLayouts, EveryInstallLayoutIsFound) {
    const std::vector<Layout> layouts = {
        {"native Claude Code: the link in ~/.local/bin to the versioned program", "claude-code",
         [](const fs::path& home, const fs::path&) {
             const fs::path versions = home / ".local/share/claude/versions";
             makeFakeNative(versions / "2.0.9");
             makeFakeNative(versions / "2.1.3");
             return link(versions / "2.1.3", home / ".local/bin/claude");
         }},
        {"native Claude Code without its link: the newest version (2.1.10 after 2.1.9)", "claude-code",
         [](const fs::path& home, const fs::path&) {
             const fs::path versions = home / ".local/share/claude/versions";
             makeFakeNative(versions / "2.1.9");
             makeFakeNative(versions / "2.0.99");
             return fs::path(makeFakeNative(versions / "2.1.10"));
         }},
        {"npm with the prefix moved to ~/.npm-global", "codex",
         [](const fs::path& home, const fs::path&) {
             return fs::path(makeFakeTool(home / ".npm-global/bin", "codex.cmd"));
         },
         [](Env& e, const fs::path& home, const fs::path&) {
             e.NpmPrefix = [p = base::pathToUtf8(home / ".npm-global")] { return p; };
         }},
        {"nvm: the newest Node.js that has the tool", "codex",
         [](const fs::path& home, const fs::path&) {
             const fs::path nodes = home / ".nvm/versions/node";
             makeFakeTool(nodes / "v18.20.4/bin", "codex.cmd");
             fs::create_directories(nodes / "v22.1.0/bin");  // a newer Node.js without the tool
             return fs::path(makeFakeTool(nodes / "v20.11.1/bin", "codex.cmd"));
         }},
        {"nvm in NVM_DIR", "claude-code",
         [](const fs::path&, const fs::path& other) {
             return fs::path(makeFakeTool(other / "nvm 目录/versions/node/v20.0.0/bin", "claude.cmd"));
         },
         [](Env& e, const fs::path&, const fs::path& other) { e.NvmDir = base::pathToUtf8(other / "nvm 目录"); }},
        {"volta's shim", "claude-code",
         [](const fs::path& home, const fs::path&) { return fs::path(makeFakeNative(home / ".volta/bin/claude")); }},
        {"volta in VOLTA_HOME", "codex",
         [](const fs::path&, const fs::path& other) { return fs::path(makeFakeNative(other / "volta/bin/codex")); },
         [](Env& e, const fs::path&, const fs::path& other) { e.VoltaHome = base::pathToUtf8(other / "volta"); }},
        {"the standalone Codex still comes before nvm", "codex",
         [](const fs::path& home, const fs::path&) {
             makeFakeTool(home / ".nvm/versions/node/v20.0.0/bin", "codex.cmd");
             return fs::path(makeFakeNative(home / ".codex/packages/standalone/current/bin/codex"));
         }},
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.what);
        testing::TempDir tmp;
        const fs::path home = tmp.path() / base::pathFromUtf8("家 张三");
        const fs::path other = tmp.path() / base::pathFromUtf8("别处");
        fs::create_directories(home);
        const fs::path want = l.build(home, other);
        Env env{.Home = base::pathToUtf8(home)};
        if (l.configure) l.configure(env, home, other);
        EXPECT_EQ(Detect(l.slug, env), base::pathToUtf8(want));
        // The other tool is not found in the same home.
        EXPECT_EQ(Detect(std::string_view(l.slug) == "codex" ? "claude-code" : "codex", env), std::nullopt);
    }
}

TEST(LinuxLayouts, NpmIsAskedOnlyWhenNothingElseHasTheTool) {
    testing::TempDir tmp;
    const fs::path home = tmp.path() / base::pathFromUtf8("家");
    int asked = 0;
    Env env{.Home = base::pathToUtf8(home)};
    env.NpmPrefix = [&] {
        ++asked;
        return base::pathToUtf8(tmp.path() / "prefix");
    };
    makeFakeNative(home / ".local/bin/claude");
    EXPECT_TRUE(Detect("claude-code", env));
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(Detect("codex", env), std::nullopt);
    EXPECT_EQ(asked, 1);
}

// The production answer of npm's prefix: the environment, the user's .npmrc, then npm itself (a
// stand-in npm on the PATH here).
TEST(LinuxLayouts, NpmPrefixFromEnvironmentNpmrcAndNpm) {
    testing::TempDir tmp;
    const fs::path home = tmp.path() / base::pathFromUtf8("家");
    const fs::path bin = tmp.path() / base::pathFromUtf8("假 npm");
    testsupport::ScopedEnv noPrefix("NPM_CONFIG_PREFIX", ""), noPrefix2("npm_config_prefix", ""),
        noUserConfig("NPM_CONFIG_USERCONFIG", ""), path("PATH", base::pathToUtf8(bin));  // not the machine's npm
    fs::create_directories(home);

    EXPECT_EQ(npmGlobalPrefix(base::pathToUtf8(home)), "") << "no npm, no .npmrc";

    testing::writeFile(bin / "npm",
                       "#!/bin/sh\n[ \"$*\" = 'config get prefix' ] && echo '/opt/节点 全局' && exit 0\nexit 1\n");
    fs::permissions(bin / "npm", fs::perms::owner_all);
    EXPECT_EQ(npmGlobalPrefix(base::pathToUtf8(home)), "/opt/节点 全局");

    testing::writeFile(home / ".npmrc", "registry=https://r.example\n; prefix=/not\nprefix = ~/.npm-global\r\n");
    EXPECT_EQ(npmGlobalPrefix(base::pathToUtf8(home)), base::pathToUtf8(home) + "/.npm-global");

    testsupport::ScopedEnv fromEnv("NPM_CONFIG_PREFIX", "/env/prefix");
    EXPECT_EQ(npmGlobalPrefix(base::pathToUtf8(home)), "/env/prefix");

    // RealEnv asks once per environment, whatever number of tools it looks for.
    testsupport::ScopedEnv noEnv("NPM_CONFIG_PREFIX", "");
    fs::remove(home / ".npmrc");
    testing::writeFile(bin / "npm", "#!/bin/sh\necho x >> \"$HOME/asked\"\necho /p\n");
    testsupport::ScopedEnv homeVar("HOME", base::pathToUtf8(home));
    Env env = RealEnv(nullptr);
    EXPECT_EQ(env.NpmPrefix(), "/p");
    EXPECT_EQ(env.NpmPrefix(), "/p");
    EXPECT_EQ(testing::readFile(home / "asked"), "x\n");
}

TEST(LinuxLayouts, NpmThatHangsIsNotWaitedForLong) {
    testing::TempDir tmp;
    const fs::path bin = tmp.path() / "bin";
    testing::writeFile(bin / "npm", "#!/bin/sh\nexec /bin/sleep 60\n");
    fs::permissions(bin / "npm", fs::perms::owner_all);
    testsupport::ScopedEnv noPrefix("NPM_CONFIG_PREFIX", ""), noPrefix2("npm_config_prefix", ""),
        noUserConfig("NPM_CONFIG_USERCONFIG", ""), path("PATH", base::pathToUtf8(bin));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(npmGlobalPrefix(base::pathToUtf8(tmp.path())), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "the hung npm was not stopped";
}

// A listed process of the native Claude Code: image named by its version, started through the link.
TEST(LinuxLayouts, RunningFilterKnowsTheVersionedClaude) {
    const std::string versioned = "/h/.local/share/claude/versions/2.1.3";
    std::vector<Proc> procs = {
        {.PID = 10, .Name = "2.1.3", .Path = versioned, .Command = "claude"},
        {.PID = 11, .Name = "2.1.3", .Path = versioned, .Command = "2.1.3"},  // started by its own path
        {.PID = 12, .Name = "2.1.3", .Path = "/h/other/versions/2.1.3", .Command = "2.1.3"},
        {.PID = 13, .Name = "node", .Path = "/usr/bin/node", .Command = "node"},
        {.PID = 14, .Name = "codex-x86_64-u", .Path = "", .Command = "codex-x86_64-u"},
    };
    Lister lister = [&]() -> base::Result<std::vector<Proc>> { return procs; };
    auto claude = Running("claude-code", lister, 1);
    ASSERT_TRUE(claude);
    std::vector<int> pids;
    for (const auto& p : *claude) pids.push_back(p.PID);
    EXPECT_EQ(pids, (std::vector<int>{10, 11}));
    auto codex = Running("codex", lister, 1);
    ASSERT_TRUE(codex);
    ASSERT_EQ(codex->size(), 1u);
    EXPECT_EQ(codex->front().PID, 14);
}

// The real thing: a program started through ~/.local/bin/claude, found by detection and by the
// running-process filter as the program the detected link leads to.
TEST(LinuxLayouts, RunningNativeClaudeIsItsDetectedProgram) {
    testing::TempDir tmp;
    const fs::path home = tmp.path() / base::pathFromUtf8("家 张三");
    const fs::path program = home / ".local/share/claude/versions/2.1.3";
    fs::create_directories(program.parent_path());
    fs::copy_file("/bin/sleep", program);
    const fs::path linkPath = link(program, home / ".local/bin/claude");

    auto detected = Detect("claude-code", Env{.Home = base::pathToUtf8(home)});
    ASSERT_EQ(detected, base::pathToUtf8(linkPath));
    ASSERT_TRUE(IsNativeExecutable(*detected));

    base::SpawnVectors command({linkPath.string(), "60"});
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, command.program(), nullptr, nullptr, command.argv(), command.envp()), 0);
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{pid};

    auto running = RunningAt("claude-code", *detected, ListProcesses, currentProcessId());
    ASSERT_TRUE(running) << running.error().text();
    auto it = std::find_if(running->begin(), running->end(), [&](const auto& p) { return p.PID == pid; });
    ASSERT_NE(it, running->end()) << "the native Claude Code started through its link was not recognised";
    EXPECT_EQ(it->Path, base::pathToUtf8(program));
}

}  // namespace
}  // namespace corvalet::toolrun
