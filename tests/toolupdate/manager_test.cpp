// The version manager over real tool files in a home folder with a Chinese name, with the
// installer's own version reader running them.

#include "toolupdate/manager.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/temp_dir.h"
#include "toolinstall/native.h"

namespace corvalet::toolupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Finding the tools and running them is real here; the source of latest versions and the clock are
// replaced. The counters show whether an answer came from a cache or was fetched again.
struct VersionManagerTest : ::testing::Test {
    testing::TempDir dir;
    fs::path bin = dir / "用户" / "工具箱";
    toolinstall::Native native;
    Manager m;
    std::atomic<int> reads{0};
    std::map<std::string, int> latestCalls;
    std::map<std::string, base::Result<std::string>> latest = {{"claude-code", "2.1.0"}, {"codex", "0.46.0"}};
    Manager::Clock::time_point t = Manager::Clock::now();

    void SetUp() override {
        fs::create_directories(bin);
        native.GOOS = "linux";
        // A fixed environment, so that results do not depend on the one the test was started from.
        native.Environ = [] { return toolinstall::EnvList{"PATH=/usr/bin:/bin"}; };
        m.Env = [this] {
            toolrun::Env env;
            env.Home = (dir / "用户").string();
            // Looks in bin alone, so that a tool installed on the test machine is not found
            // through it.
            env.LookPath = [this](const std::string& name) -> base::Result<std::string> {
                if (fs::exists(bin / name)) return (bin / name).string();
                return base::fail("not found");
            };
            return env;
        };
        m.ReadVersion = [this](const base::Context& token, const std::string& tool, const std::string& exe) {
            ++reads;
            return native.ReadVersion(token, tool, exe);
        };
        m.Latest = [this](const base::Context&, const std::string& tool) -> base::Result<std::string> {
            ++latestCalls[tool];
            // Throws for a slug without an entry, so a tool the tests do not expect is not quietly
            // given a version.
            return latest.at(tool);
        };
        // Time moves only when a test changes t, which lets cache ages be tested to the exact
        // second.
        m.Now = [this] { return t; };
    }

    // A native stand-in that prints the given version line.
    void tool(const std::string& name, const std::string& versionLine) {
        // The version text lives in a second file next to the copy, so a test can change what the
        // tool prints without touching the executable.
        fs::copy_file(CORVALET_TOOL_STANDIN, bin / name, fs::copy_options::overwrite_existing);
        testing::writeFile(bin / (name + ".version"), versionLine);
    }
    const toolrun::ToolState& of(const std::vector<toolrun::ToolState>& list, const std::string& slug) {
        for (const auto& s : list) {
            if (s.Tool == slug) return s;
        }
        throw std::runtime_error("no " + slug);
    }
};

TEST_F(VersionManagerTest, StatesReadInstalledVersionsWithoutAskingForTheLatest) {
    tool("claude", "2.0.14 (Claude Code)\n");
    auto list = m.States(base::Context::background());
    // An assertion that stops the test, because the entries are read by index below. A tool that
    // is not installed has an entry too.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Tool, "claude-code");
    EXPECT_EQ(list[0].InstalledVersion, "2.0.14");
    EXPECT_EQ(list[0].State, "unknown");
    EXPECT_EQ(list[0].LatestVersion, "");
    EXPECT_EQ(list[0].BinPath, (bin / "claude").string());
    EXPECT_EQ(list[1].State, "not_installed");
    EXPECT_TRUE(latestCalls.empty());

    // An unchanged executable is not run again; a replaced one is.
    m.States(base::Context::background());
    // Two calls but one run: the second is served from the remembered version. The missing codex
    // adds no read.
    EXPECT_EQ(reads, 1);
    testing::writeFile(bin / "claude.version", "2.1.0 (Claude Code)\n");
    // The new text alone leaves the executable as it was. One added byte changes its size, so it
    // counts as replaced and is run again.
    fs::resize_file(bin / "claude", fs::file_size(bin / "claude") + 1);
    EXPECT_EQ(of(m.States(base::Context::background()), "claude-code").InstalledVersion, "2.1.0");
    EXPECT_EQ(reads, 2);
    // Forgets the remembered version although the file has not changed, hence the third read.
    m.Invalidate("claude-code");
    m.States(base::Context::background());
    EXPECT_EQ(reads, 3);
}

TEST_F(VersionManagerTest, ChecksCompareAndCacheTheLatest) {
    tool("claude", "2.1.0-beta.2 (Claude Code)\n");
    tool("codex", "codex-cli 0.46.0\n");
    // The last argument forces a fresh look-up; with false, a remembered latest version may be
    // used.
    auto list = m.Check(base::Context::background(), false);
    EXPECT_EQ(of(list, "claude-code").State, "updatable");
    EXPECT_EQ(of(list, "claude-code").LatestVersion, "2.1.0");
    EXPECT_EQ(of(list, "codex").State, "up_to_date");
    // One second short of the ten minutes a latest version is kept, so the count stays at 1.
    t += 599s;
    m.Check(base::Context::background(), false);
    EXPECT_EQ(latestCalls["claude-code"], 1);
    m.Check(base::Context::background(), true);
    EXPECT_EQ(latestCalls["claude-code"], 2);
    // Exactly 600 seconds after the forced check the entry has expired. The three look-ups are the
    // first, the forced and this one.
    t += 600s;
    m.Check(base::Context::background(), false);
    EXPECT_EQ(latestCalls["codex"], 3);
    // The clock went back: the cache cannot be trusted.
    t -= 1h;
    m.Check(base::Context::background(), false);
    EXPECT_EQ(latestCalls["codex"], 4);
}

TEST_F(VersionManagerTest, AFailedCheckIsRetriedAfter30Seconds) {
    tool("codex", "codex-cli 0.40.0\n");
    latest["codex"] = base::fail("offline");
    // A successful answer with unusable text. It gets a different message from a look-up that
    // failed.
    latest["claude-code"] = std::string("not a version");
    auto list = m.Check(base::Context::background(), false);
    EXPECT_EQ(of(list, "codex").UpdateError, "无法检查最新版本，请检查网络或登录后重试");
    EXPECT_EQ(of(list, "codex").State, "unknown");
    // A failed look-up costs only the comparison; the installed version is still reported.
    EXPECT_EQ(of(list, "codex").InstalledVersion, "0.40.0");
    EXPECT_EQ(of(list, "claude-code").UpdateError, "服务器版本信息无效");
    // The latest version is looked up for a missing tool as well, and a bad answer does not change
    // its state.
    EXPECT_EQ(of(list, "claude-code").State, "not_installed");
    // A failure is kept for 30 seconds, not 600: at 29 nothing is asked, and the next second
    // brings the retry.
    t += 29s;
    m.Check(base::Context::background(), false);
    EXPECT_EQ(latestCalls["codex"], 1);
    t += 1s;
    latest["codex"] = std::string("0.46.0");
    list = m.Check(base::Context::background(), false);
    EXPECT_EQ(latestCalls["codex"], 2);
    EXPECT_EQ(of(list, "codex").State, "updatable");
    // A successful retry also clears the message left by the failure.
    EXPECT_EQ(of(list, "codex").UpdateError, "");
}

TEST_F(VersionManagerTest, VersionReadProblemsComeFirst) {
    // A "#!" launcher plays the part of a ".cmd" shim on this system.
    testing::writeFile(bin / "codex", "#!/bin/sh\necho codex-cli 0.46.0\n");
    // Executable, and it would print a valid version. It is thus refused for being a script, not
    // for lacking permission or output.
    fs::permissions(bin / "codex", fs::perms::owner_all);
    // Runs normally, but its output has no version number in it.
    tool("claude", "Claude Code is great\n");
    auto list = m.Check(base::Context::background(), false);
    EXPECT_EQ(of(list, "codex").UpdateError, "当前不是原生可执行文件，请使用原安装方式管理或接管为原生版本");
    EXPECT_EQ(of(list, "codex").State, "unknown");
    // The latest version is still fetched and shown; only the comparison is missing, so the state
    // stays unknown.
    EXPECT_EQ(of(list, "codex").LatestVersion, "0.46.0");
    EXPECT_EQ(of(list, "claude-code").UpdateError, "工具未返回有效版本号");
}

TEST_F(VersionManagerTest, AfterCloseNoCheckReachesTheNetwork) {
    m.Close();
    // Forced, so that even a request to go past the cache is shown to stay off the network.
    m.Check(base::Context::background(), true);
    EXPECT_TRUE(latestCalls.empty());
}

TEST_F(VersionManagerTest, ACheckThatRunsOutOfTimeIsRecordedAsSuch) {
    m.CheckLimit = 1ms;
    m.Latest = [](const base::Context& token, const std::string&) -> base::Result<std::string> {
        // Blocks until the check's own limit ends the context, so the failure below is returned
        // only after time has run out.
        token.wait();
        return base::fail("deadline");
    };
    auto list = m.Check(base::Context::background(), false);
    // The time-out message replaces the general one that a plain failure such as "offline" gets.
    // Both tools receive it, although neither is installed here.
    EXPECT_EQ(list[0].UpdateError, "版本检查已取消或超时，请重新检查");
    EXPECT_EQ(list[1].UpdateError, "版本检查已取消或超时，请重新检查");
}

}  // namespace
}  // namespace corvalet::toolupdate
