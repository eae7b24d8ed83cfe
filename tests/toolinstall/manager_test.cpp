// The install manager: one run at a time, its final records, cancel and the time limit.

#include "toolinstall/manager.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

namespace corvalet::toolinstall {
namespace {

using namespace std::chrono_literals;

// Collects every published record.
struct Records {
    std::mutex mu;
    std::vector<Progress> all;
    void operator()(const Progress& p) {
        std::lock_guard lock(mu);
        all.push_back(p);
    }
    std::vector<Progress> copy() {
        std::lock_guard lock(mu);
        return all;
    }
};

struct ManagerTest : ::testing::Test {
    Records records;
    Manager m;
    ManagerTest() {
        m.Emit = [this](const Progress& p) { records(p); };
    }
};

TEST_F(ManagerTest, SuccessPublishesDoneAndRemembersTheVerifiedPath) {
    m.Run = [](const base::Context&, const std::string& tool, const std::string& version, const ProgressFn& progress) {
        EXPECT_EQ(tool, "codex");
        EXPECT_EQ(version, "0.46.0");
        progress({.Tool = "something else", .Phase = "download", .Message = "m", .LogPath = "/l.log"});
        return InstallOutcome{{.Version = "codex-cli 0.46.0", .BinPath = "/bin/码/codex.exe", .LogPath = "/l.log"}, {}};
    };
    ASSERT_TRUE(m.Install(base::Context::background(), "codex-cli", "0.46.0"));
    auto all = records.copy();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], (Progress{.Tool = "codex", .Phase = "authorize", .Message = "正在准备官方安装程序…"}));
    EXPECT_EQ(all[1].Tool, "codex");  // the manager's name replaces the installer's
    EXPECT_EQ(all[2], (Progress{.Tool = "codex",
                                .Phase = "done",
                                .Message = "安装完成，已验证版本 codex-cli 0.46.0",
                                .LogPath = "/l.log",
                                .InstalledVersion = "codex-cli 0.46.0",
                                .BinPath = "/bin/码/codex.exe"}));
    EXPECT_EQ(m.Snapshot(), all[2]);
    EXPECT_TRUE(m.Verified("codex-cli", "/bin/码/codex.exe").second);
    EXPECT_FALSE(m.Verified("codex", "/bin/码/CODEX.exe").second);
    EXPECT_EQ(m.Verified("codex", "/elsewhere").first.Version, "codex-cli 0.46.0");
    EXPECT_FALSE(m.Verified("claude-code", "/bin/码/codex.exe").second);
}

TEST_F(ManagerTest, RefusalsPublishNothing) {
    EXPECT_EQ(m.Install(base::Context::background(), "claude-code", "").error().text(), "安装服务尚未初始化");
    m.Run = [](auto&&...) { return InstallOutcome{}; };
    EXPECT_EQ(m.Install(base::Context::background(), "gemini", "").error().text(), "暂只支持安装 Claude Code 和 Codex");
    EXPECT_TRUE(records.copy().empty());
}

TEST_F(ManagerTest, FailuresAndUnverifiedSuccessEndInError) {
    struct Case {
        InstallOutcome outcome;
        std::string text;
    };
    std::vector<Case> cases = {
        {{{.LogPath = "/a.log"}, base::fail("官方安装程序未成功\n安装日志：/a.log")},
         "官方安装程序未成功\n安装日志：/a.log"},
        {{{.Version = "1.0.0", .LogPath = "/a.log"}, {}},
         "安装程序已结束，但没有验证到可用的工具路径和版本，请查看安装日志后重试"},
        {{{.BinPath = "/x.exe", .LogPath = "/a.log"}, {}},
         "安装程序已结束，但没有验证到可用的工具路径和版本，请查看安装日志后重试"},
    };
    for (const auto& c : cases) {
        m.Run = [&](auto&&...) { return c.outcome; };
        auto st = m.Install(base::Context::background(), "claude-code", "");
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), c.text);
        EXPECT_EQ(m.Snapshot(),
                  (Progress{.Tool = "claude-code", .Phase = "error", .Message = c.text, .LogPath = "/a.log"}));
    }
    EXPECT_FALSE(m.Verified("claude-code", "/x.exe").second);
}

TEST_F(ManagerTest, OneInstallAtATimeAndCancelWaitsForTheRun) {
    std::latch started(1);
    m.Run = [&](const base::Context& token, auto&&...) {
        started.count_down();
        token.wait();
        // A failure of its own after the cancel still counts as cancelled.
        return InstallOutcome{{.LogPath = "/c.log"}, base::fail("exit status 1")};
    };
    auto run = std::async(std::launch::async, [&] { return m.Install(base::Context::background(), "codex", ""); });
    started.wait();
    EXPECT_EQ(m.Install(base::Context::background(), "codex", "").error().text(),
              "已有工具正在安装，请等待完成或先取消");
    EXPECT_EQ(m.Install(base::Context::background(), "claude-code", "").error().text(),
              "已有工具正在安装，请等待完成或先取消");
    EXPECT_EQ(m.Cancel("claude-code").error().text(), "正在安装的是另一个工具");
    ASSERT_TRUE(m.Cancel("codex-cli"));
    // The final record went out as an event before the cancel returned; the snapshot is cleared.
    auto all = records.copy();
    EXPECT_EQ(all.back(), (Progress{.Tool = "codex",
                                    .Phase = "cancelled",
                                    .Message = "安装已取消；已完成的安装步骤会保留，可刷新检测或重试",
                                    .LogPath = "/c.log"}));
    EXPECT_EQ(m.Snapshot(), Progress{});
    EXPECT_EQ(run.get().error().text(), "安装已取消；已完成的安装步骤会保留，可刷新检测或重试");
}

TEST_F(ManagerTest, ClosingWindowCountsAsCancel) {
    auto window = base::Context::withCancel(base::Context::background());
    m.Run = [&](const base::Context& token, auto&&...) {
        window.cancel();
        token.wait();
        return InstallOutcome{{}, {}};  // claims success, but the token ended
    };
    EXPECT_EQ(m.Install(window, "claude-code", "").error().text(),
              "安装已取消；已完成的安装步骤会保留，可刷新检测或重试");
    EXPECT_EQ(m.Snapshot().Phase, "cancelled");
}

TEST_F(ManagerTest, DeadlineIsATimeOutNotACancel) {
    m.RunLimit = 20ms;
    m.Run = [](const base::Context& token, auto&&...) {
        token.wait();
        return InstallOutcome{{.LogPath = "/t.log"}, base::fail("context deadline exceeded")};
    };
    EXPECT_EQ(m.Install(base::Context::background(), "codex", "").error().text(),
              "安装超时，已停止安装进程。请检查网络后重试");
    EXPECT_EQ(m.Snapshot().Phase, "error");
}

TEST_F(ManagerTest, CancelGivesUpWaitingButTheJobKeepsStopping) {
    m.CancelWait = 10ms;
    std::latch started(1), release(1);
    m.Run = [&](const base::Context&, auto&&...) {
        started.count_down();
        release.wait();  // ignores the cancel for a while
        return InstallOutcome{{}, base::fail("x")};
    };
    auto run = std::async(std::launch::async, [&] { return m.Install(base::Context::background(), "codex", ""); });
    started.wait();
    EXPECT_EQ(m.Cancel("").error().text(), "正在停止安装进程，请稍后再试");
    EXPECT_EQ(m.Snapshot().Phase, "authorize");  // left as it was
    release.count_down();
    EXPECT_EQ(run.get().error().text(), "安装已取消；已完成的安装步骤会保留，可刷新检测或重试");
}

TEST_F(ManagerTest, CancelWithNothingRunningDismissesTheRecord) {
    m.Run = [](auto&&...) { return InstallOutcome{{}, base::fail("坏了")}; };
    ASSERT_FALSE(m.Install(base::Context::background(), "codex", ""));
    ASSERT_TRUE(m.Cancel("claude-code"));  // another tool's name leaves it
    EXPECT_EQ(m.Snapshot().Phase, "error");
    ASSERT_TRUE(m.Cancel(""));
    EXPECT_EQ(m.Snapshot(), Progress{});
    nlohmann::ordered_json j = m.Snapshot();
    EXPECT_EQ(j.dump(), R"({"tool":"","phase":"","message":""})");
}

TEST_F(ManagerTest, AFailedRunKeepsTheEarlierVerifiedResult) {
    m.Run = [](auto&&...) { return InstallOutcome{{.Version = "2.0.0", .BinPath = "/c.exe"}, {}}; };
    ASSERT_TRUE(m.Install(base::Context::background(), "claude-code", ""));
    m.Run = [](auto&&...) { return InstallOutcome{{}, base::fail("x")}; };
    ASSERT_FALSE(m.Install(base::Context::background(), "claude-code", ""));
    EXPECT_TRUE(m.Verified("claude-code", "/c.exe").second);
}

}  // namespace
}  // namespace corvalet::toolinstall
