// The installer flow, with the Windows rules, on loopback servers and a played PowerShell.

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "install_fixture.h"
#include "platform/http_client.h"
#include "recording_manager.h"
#include "toolinstall/manager.h"

namespace corvalet::toolinstall::test {
namespace {

using testing::readFile;

TEST_F(InstallFixture, OtherSystemsAreRefusedBeforeAnythingHappens) {
    n.GOOS = "darwin";
    auto out = install("claude-code");
    EXPECT_EQ(out.status.error().text(), "此安装入口目前支持 Windows，请按官方文档安装当前系统的版本");
    EXPECT_FALSE(fs::exists(n.Root));
}

TEST_F(InstallFixture, VersionTexts) {
    struct Case {
        std::string tool, version;
        bool ok;
    };
    std::vector<Case> cases = {{"claude-code", "", true},
                               {"claude-code", "stable", true},
                               {"codex", "stable", false},
                               {"codex", "1.2.3-beta.1", true},
                               {"codex", "v1.2.3", false},
                               {"claude-code", "1.2", false},
                               {"claude-code", "1.2.3+build", true},
                               {"codex", "latest", true}};
    for (const auto& c : cases) {
        n.Sources = SourceMap{};  // stops right after the version check
        auto out = install(c.tool, c.version);
        EXPECT_EQ(out.status.error().text(), c.ok ? "没有这个工具的官方安装源" : "无效的工具版本号")
            << c.tool << " " << c.version;
    }
}

TEST_F(InstallFixture, OfficialSourceInstallsAndVerifies) {
    auto out = install("claude-code");
    ASSERT_TRUE(out.status) << out.status.error().text();
    EXPECT_EQ(out.result.Version, "2.1.3 (Claude Code)");
    EXPECT_EQ(out.result.BinPath, (bin / "claude.exe").string());
    // The job folder is gone; exactly one log is left, named after the tool and the job.
    auto entries = rootEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].string(), out.result.LogPath);
    EXPECT_TRUE(entries[0].filename().string().starts_with("claude-code-job-"));
    EXPECT_TRUE(entries[0].string().ends_with(".log"));
    EXPECT_EQ(fs::status(entries[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(n.Root).permissions() & fs::perms::all, fs::perms::owner_all);

    ASSERT_EQ(commands.size(), 2u);
    const Command& ps = commands[0];
    EXPECT_EQ(ps.Path, "C:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
    ASSERT_EQ(ps.Args.size(), 13u);
    EXPECT_EQ(
        std::vector<std::string>(ps.Args.begin(), ps.Args.begin() + 6),
        (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File"}));
    EXPECT_TRUE(ps.Args[6].ends_with("run-installer.ps1"));
    EXPECT_EQ(ps.Args[7], "-Installer");
    EXPECT_EQ(ps.Args[9], "-Tool");
    EXPECT_EQ(ps.Args[10], "claude-code");
    EXPECT_EQ(ps.Args[12], "latest");
    EXPECT_EQ(scriptsRun.at(0), "\xEF\xBB\xBF" + kScript);  // UTF-8 with a byte-order mark for PowerShell 5
    EXPECT_EQ(ps.Env, (EnvList{"SystemRoot=C:\\Win", "PATH=C:\\bin", "CODEX_NON_INTERACTIVE=1"}));
    EXPECT_EQ(commands[1].Path, (bin / "claude.exe").string());
    EXPECT_EQ(commands[1].Args, std::vector<std::string>{"--version"});
    EXPECT_EQ(Native::wrapperScript().size(), 708u);

    // With the vendor reachable the mirror is never asked and no ticket is requested.
    EXPECT_EQ(tickets, 0);
    EXPECT_EQ(mirror.requestCount(), 0);
    std::string log = readFile(out.result.LogPath);
    EXPECT_NE(log.find("Official installer source: " + officialURL() + "/install.ps1"), std::string::npos);
    EXPECT_NE(log.find("Installing Claude Code native build latest..."), std::string::npos);
    EXPECT_NE(log.find("Version verification: 2.1.3 (Claude Code)"), std::string::npos);
    EXPECT_TRUE(sawMessage("正在获取官方安装程序…"));
    EXPECT_TRUE(sawMessage("Installing Claude Code native build latest..."));
    EXPECT_TRUE(sawMessage("正在检测工具路径并验证版本…"));
    for (const auto& p : progress) EXPECT_EQ(p.LogPath, out.result.LogPath);
}

TEST_F(InstallFixture, CodexVersionLineAndRequestedVersion) {
    exeName = "codex.exe";
    struct Case {
        std::string requested, printed;
        std::string error;  // empty: success
    };
    std::vector<Case> cases = {
        {"0.46.0", "codex-cli v0.46.0\n", ""},
        {"", "codex 0.47.0-alpha.1\n", ""},
        {"0.46.0", "codex-cli 0.46.1\n", "安装后的版本 0.46.1 与指定版本 0.46.0 不一致"},
        {"", "Codex is ready\n", "工具没有返回有效版本号，无法确认安装成功"},
    };
    for (const auto& c : cases) {
        versionOutput = c.printed;
        auto out = install("codex", c.requested);
        if (c.error.empty()) {
            ASSERT_TRUE(out.status) << out.status.error().text();
            EXPECT_EQ(out.result.Version, std::string(c.printed.substr(0, c.printed.size() - 1)));
        } else {
            ASSERT_FALSE(out.status);
            EXPECT_EQ(out.status.error().text(), c.error + "\n安装日志：" + out.result.LogPath);
        }
    }
}

TEST_F(InstallFixture, ALauncherScriptIsNotANativeProgram) {
    exeName = "claude.cmd";
    auto out = install("claude-code");
    EXPECT_EQ(out.status.error().text(), "检测到的程序不是原生 EXE，请确认官方安装是否完成：" +
                                             (bin / "claude.cmd").string() + "\n安装日志：" + out.result.LogPath);
}

TEST_F(InstallFixture, NothingFoundAfterTheInstaller) {
    script = [](auto&&...) -> base::Status { return {}; };
    auto out = install("claude-code");
    EXPECT_TRUE(out.status.error().text().starts_with("官方安装程序已结束，但未检测到工具。"));
}

TEST_F(InstallFixture, TicketFailureEndsTheMirrorWithoutASecondAttempt) {
    officialHandler = [](const TestRequest&) {
        return TestResponse::text(200, "<!DOCTYPE html><html>地区提示</html>", "text/html");
    };
    n.Ticket = [this](auto&&...) -> base::Result<std::optional<ProxyTicket>> {
        ++tickets;
        return base::fail("尚未登录");
    };
    auto out = install("claude-code");
    EXPECT_EQ(tickets, 1);
    EXPECT_EQ(mirror.requestCount(), 0);
    EXPECT_EQ(out.status.error().text(),
              "无法获取官方安装程序，请检查网络或代理后重试（localhost: 官方地址返回的内容不是 PowerShell "
              "安装脚本（可能是网络或地区提示页面）; "
              "127.0.0.1: 下载加速需要登录 Corvalet（尚未登录））\n安装日志：" +
                  out.result.LogPath);
    EXPECT_TRUE(sawMessage("上一个安装源没有成功，改用下一个安装源重试…"));
    EXPECT_FALSE(sawMessage("线路不稳，正在重试下载加速…"));
}

TEST_F(InstallFixture, RunFailureComesFirstThenFetchFailuresAndTheTail) {
    script = [](const base::Context&, const Command&, const OutputSink& out) -> base::Status {
        out("Downloading...\nInstallation failed: disk full\n");
        return base::fail("exit status 1");
    };
    mirrorHandler = [](const TestRequest&) { return TestResponse::text(503, "busy"); };
    auto out = install("claude-code");
    EXPECT_EQ(
        out.status.error().text(),
        "官方安装程序未成功（localhost: exit status 1; 127.0.0.1: HTTP 503; 127.0.0.1（第 2 次）: HTTP 503）\n" +
            std::string("Official installer source: " + officialURL() +
                        "/install.ps1\nDownloading...\nInstallation failed: disk full\nInstaller from localhost "
                        "failed: exit status 1\n"
                        "Source unavailable: 127.0.0.1: HTTP 503\nSource unavailable: 127.0.0.1（第 2 次）: HTTP 503") +
            "\n安装日志：" + out.result.LogPath);
    EXPECT_TRUE(sawMessage("线路不稳，正在重试下载加速…"));
    EXPECT_EQ(tickets, 2);  // a ticket without an expiry is never reused
}

TEST_F(InstallFixture, ATicketValidForMoreThanThreeMinutesIsReused) {
    mirrorHandler = [](const TestRequest&) { return TestResponse::text(503, "busy"); };
    officialHandler = [](const TestRequest&) { return TestResponse::text(404, "gone"); };
    // A clock that stands still: the three-minute margin is compared to the ticket's expiry, and a
    // loaded machine must not move the retry past it.
    const auto start = std::chrono::system_clock::now();
    n.Now = [start] { return start; };
    auto lifetime = std::chrono::seconds(181);
    n.Ticket = [&](auto&&...) -> base::Result<std::optional<ProxyTicket>> {
        ++tickets;
        return ProxyTicket{.ProxyURL = "https://dl.corvalet.com:9443",
                           .Username = "u",
                           .Password = "p",
                           .ExpiresAt = start + lifetime};
    };
    ASSERT_FALSE(install("codex").status);
    EXPECT_EQ(tickets, 1);
    lifetime = std::chrono::seconds(120);
    ASSERT_FALSE(install("codex").status);
    EXPECT_EQ(tickets, 3);
}

TEST_F(InstallFixture, MirrorInstallDownloadsThroughTheRelayWithoutShowingTheTicket) {
    const RelayTool* rt = relayToolFor("claude-code");
    std::string exe(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < exe.size(); ++i) exe[i] = static_cast<char>(i * 7 + 3);
    std::string mirrorScript = kScript + "$DOWNLOAD_BASE_URL = \"" + rt->officialBase + "\"\n";
    std::string upstream = "/t/t-7f3a/Pw%2F9+%E5%AF%86%E9%92%A5x";
    officialHandler = [](const TestRequest&) { return TestResponse::text(200, "<html>blocked</html>", "text/html"); };
    mirrorHandler = [&](const TestRequest& r) {
        if (r.path == upstream + "/claude-code-releases/bootstrap.ps1") return TestResponse::text(200, mirrorScript);
        if (r.path == upstream + "/claude-code-releases/2.1.3/claude.exe") {
            auto resp = TestResponse::text(200, exe, "application/octet-stream");
            resp.headers.emplace_back("ETag", "\"v1\"");
            return resp;
        }
        return TestResponse::text(404, "missing " + r.path);
    };
    script = [this](const base::Context& token, const Command& cmd, const OutputSink& out) -> base::Status {
        std::string text = readFile(cmd.Args.at(8));
        auto start = text.find("http://127.0.0.1:");
        std::string base = text.substr(start, text.find('"', start) - start);
        EXPECT_TRUE(base.ends_with("/claude-code-releases"));
        auto client = platform::makeHttpClient({.maxBodyBytes = 8 * 1024 * 1024, .proxyFromEnvironment = false});
        auto resp = client->send(token, {.url = base + "/2.1.3/claude.exe"});
        if (!resp || resp->status != 200) return base::fail("download failed");
        testing::writeFile(bin / "claude.exe", resp->body);
        // The ticket's password appears in the installer's output, split across two writes.
        out("proxy https://t-7f3a:Pw%2F9%2B%E5%");
        out("AF%86%E9%92%A5x@dl.corvalet.com:9443 password Pw/9+密");
        out("钥x done\n");
        return {};
    };
    auto out = install("claude-code");
    ASSERT_TRUE(out.status) << out.status.error().text();
    EXPECT_EQ(readFile(bin / "claude.exe"), exe);
    EXPECT_EQ(tickets, 1);
    const Command& ps = commands.at(0);
    EXPECT_NE(std::ranges::find(ps.Env, "HTTPS_PROXY=https://t-7f3a:Pw%2F9+%E5%AF%86%E9%92%A5x@dl.corvalet.com:9443"),
              ps.Env.end());
    EXPECT_NE(std::ranges::find(ps.Env, "NO_PROXY=localhost,127.0.0.1,::1,127.0.0.1"), ps.Env.end());

    std::string log = readFile(out.result.LogPath);
    for (const std::string secret : {"Pw/9+密钥x", "Pw%2F9", "密钥"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
        for (const auto& p : progress) EXPECT_EQ(p.Message.find(secret), std::string::npos) << p.Message;
    }
    EXPECT_NE(log.find("password *** done"), std::string::npos) << log;
    EXPECT_NE(log.find("Install proxy enabled for dl.corvalet.com:9443"), std::string::npos);
    EXPECT_NE(log.find("Local relay enabled for /claude-code-releases/"), std::string::npos);
    EXPECT_TRUE(sawMessage("正在下载 claude.exe：3/3 MB") || sawMessage("正在下载 claude.exe：3.0/3.0 MB"));
}

TEST_F(InstallFixture, CancelDuringTheRunStopsItAndRemovesTheJob) {
    std::latch running(1);
    script = [&](const base::Context& token, auto&&...) -> base::Status {
        running.count_down();
        token.wait();
        return base::fail("killed");
    };
    RecordingManager rm(n);
    std::thread canceller([&] {
        running.wait();
        EXPECT_TRUE(rm.m.Cancel("claude-code"));
    });
    auto st = rm.m.Install(base::Context::background(), "claude-code", "");
    canceller.join();
    auto seen = rm.records();
    EXPECT_EQ(st.error().text(), "安装已取消；已完成的安装步骤会保留，可刷新检测或重试");
    EXPECT_EQ(seen.back().Phase, "cancelled");
    EXPECT_FALSE(seen.back().LogPath.empty());
    ASSERT_EQ(rootEntries().size(), 1u);  // the log only
    EXPECT_EQ(commands.size(), 1u);       // no verification after a cancel
}

TEST_F(InstallFixture, TheRunsTimeLimitStopsTheInstaller) {
    script = [&](const base::Context& token, auto&&...) -> base::Status {
        token.wait();
        return base::fail("killed");
    };
    RecordingManager rm(n);
    Manager& m = rm.m;
    m.RunLimit = std::chrono::milliseconds(50);
    EXPECT_EQ(m.Install(base::Context::background(), "codex", "").error().text(),
              "安装超时，已停止安装进程。请检查网络后重试");
    EXPECT_EQ(m.Snapshot().Phase, "error");
}

TEST_F(InstallFixture, ClaudeFolderIsPutOnThePath) {
    fs::path local = home / ".local" / "bin";
    testing::writeFile(local / "claude.exe", "MZ");
    std::vector<std::string> asked;
    n.AddToPath = [&](std::string_view folder) -> base::Result<PathChange> {
        asked.emplace_back(folder);
        if (asked.size() == 1) return PathChange{true};
        if (asked.size() == 2) return PathChange{false};
        return base::fail("用户 PATH 的类型不是字符串（7），为避免破坏它不做修改");
    };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(install("claude-code").status);
    EXPECT_EQ(asked, std::vector<std::string>(3, local.string()));
    EXPECT_TRUE(sawMessage("已把 " + local.string() + " 加入用户 PATH，新打开的终端生效"));
    EXPECT_TRUE(sawMessage(
        "未能把 " + local.string() +
        " 加入用户 PATH（用户 PATH 的类型不是字符串（7），为避免破坏它不做修改），请手动添加后再在终端里使用 claude"));
    exeName = "codex.exe";
    versionOutput = "codex-cli 0.46.0\n";
    ASSERT_TRUE(install("codex").status);
    EXPECT_EQ(asked.size(), 3u);  // Codex is not put on the PATH
}

}  // namespace
}  // namespace corvalet::toolinstall::test
