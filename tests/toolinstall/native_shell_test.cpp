// The installer flow with the Linux rules, on loopback servers and a played bash: the shell
// script as fetched, the command that runs it, and what counts as the installed program.

#include <gtest/gtest.h>

#include "install_fixture.h"

namespace corvalet::toolinstall::test {
namespace {

using testing::readFile;

const std::string kShellScript = "#!/bin/bash\nset -e\necho installing\n";

struct ShellFixture : InstallFixture {
    std::vector<std::string> scriptsSeen;  // the script file each bash run found
    std::vector<fs::perms> scriptModes;
    std::vector<bool> wrapperPresent;

    void SetUp() override {
        InstallFixture::SetUp();
        n.GOOS = "linux";
        n.Sources = SourceMap{
            {"claude-code", {officialURL() + "/install.sh", mirrorURL() + "/claude-code-releases/bootstrap.sh"}},
            {"codex", {officialURL() + "/codex/install.sh", mirrorURL() + "/codex/install.sh"}}};
        n.Environ = [] { return EnvList{"HOME=/home/u", "PATH=/usr/bin:/bin", "ANTHROPIC_AUTH_TOKEN=secret"}; };
        officialHandler = [](const TestRequest&) {
            return TestResponse::text(200, "\xEF\xBB\xBF" + kShellScript, "text/plain");
        };
        exeName = "claude";
        n.Env = [this] {
            toolrun::Env env;
            env.Home = home.string();
            env.LookPath = [this](const std::string& name) -> base::Result<std::string> {
                if (fs::exists(bin / name)) return (bin / name).string();
                return base::fail("not found");
            };
            return env;
        };
        script = [this](const base::Context&, const Command&, const OutputSink& out) -> base::Status {
            fs::copy_file("/bin/true", bin / exeName, fs::copy_options::overwrite_existing);
            out("installing\n");
            return {};
        };
        n.Run = [this](const base::Context& token, const Command& cmd, const OutputSink& out) -> base::Status {
            {
                std::lock_guard lock(mu);
                commands.push_back(cmd);
            }
            if (cmd.Path == Native::bashPath()) {
                {
                    std::lock_guard lock(mu);
                    scriptsSeen.push_back(readFile(cmd.Args.at(0)));
                    scriptModes.push_back(fs::status(cmd.Args.at(0)).permissions() & fs::perms::all);
                    wrapperPresent.push_back(fs::exists(fs::path(cmd.Args.at(0)).parent_path() / "run-installer.ps1"));
                }
                return script(token, cmd, out);
            }
            out(versionOutput);
            return {};
        };
    }
};

TEST_F(ShellFixture, BashRunsTheScriptWithTheToolsArguments) {
    struct Case {
        std::string tool, requested, exe, versionLine;
        std::vector<std::string> args;  // after the script's path
    };
    std::vector<Case> cases = {
        {"claude-code", "", "claude", "2.1.3 (Claude Code)\n", {"latest"}},
        {"claude-code", "stable", "claude", "2.1.3 (Claude Code)\n", {"stable"}},
        {"codex", "0.46.0", "codex", "codex-cli 0.46.0\n", {"--release", "0.46.0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.requested);
        commands.clear();
        scriptsSeen.clear();
        exeName = c.exe;
        versionOutput = c.versionLine;
        auto out = install(c.tool, c.requested);
        ASSERT_TRUE(out.status) << out.status.error().text();
        EXPECT_EQ(out.result.BinPath, (bin / c.exe).string());
        ASSERT_EQ(commands.size(), 2u);
        const Command& bash = commands[0];
        EXPECT_TRUE(bash.Path == "/bin/bash" || bash.Path == "/usr/bin/bash") << bash.Path;
        ASSERT_FALSE(bash.Args.empty());
        EXPECT_TRUE(bash.Args[0].ends_with("/official-installer.sh")) << bash.Args[0];
        EXPECT_EQ(std::vector<std::string>(bash.Args.begin() + 1, bash.Args.end()), c.args);
        EXPECT_EQ(bash.Dir, fs::path(bash.Args[0]).parent_path().string());
        // Keys and tokens of the user's environment stay out; the home stays in.
        EXPECT_EQ(bash.Env, (EnvList{"HOME=/home/u", "PATH=/usr/bin:/bin", "CODEX_NON_INTERACTIVE=1"}));
        // The script as fetched, without the byte-order mark bash would take for a command, only
        // for the owner, and no PowerShell wrapper beside it.
        ASSERT_EQ(scriptsSeen.size(), 1u);
        EXPECT_EQ(scriptsSeen[0], kShellScript);
        EXPECT_EQ(scriptModes.back(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_FALSE(wrapperPresent.back());
        EXPECT_EQ(commands[1].Path, (bin / c.exe).string());
        EXPECT_EQ(tickets, 0);
    }
}

TEST_F(ShellFixture, WhatDoesNotCountAsTheInstalledProgram) {
    struct Case {
        std::string name;
        std::string body;  // the file the played script leaves as ~/…/bin/claude; empty: nothing
        bool executable;
    };
    std::vector<Case> cases = {
        {"a launcher script", "#!/bin/sh\nexec node cli.js \"$@\"\n", true},
        {"a file that is not executable",
         "\x7f"
         "ELF" +
             std::string(60, '\0'),
         false},
        {"an executable that is no ELF program", "MZ" + std::string(60, '\0'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script = [&](const base::Context&, const Command&, const OutputSink&) -> base::Status {
            fs::remove(bin / "claude");
            testing::writeFile(bin / "claude", c.body);
            fs::permissions(bin / "claude",
                            c.executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
            return {};
        };
        auto out = install("claude-code");
        ASSERT_FALSE(out.status);
        EXPECT_EQ(out.status.error().text(), "检测到的程序不是原生可执行文件，请确认官方安装是否完成：" +
                                                 (bin / "claude").string() + "\n安装日志：" + out.result.LogPath);
    }
}

TEST_F(ShellFixture, APowerShellScriptIsNotRunWithBash) {
    officialHandler = [](const TestRequest&) { return TestResponse::text(200, kScript, "text/plain"); };
    mirrorHandler = [](const TestRequest&) { return TestResponse::text(503, "busy"); };
    auto out = install("claude-code");
    ASSERT_FALSE(out.status);
    EXPECT_TRUE(out.status.error().text().starts_with(
        "无法获取官方安装程序，请检查网络或代理后重试（localhost: 官方地址返回的内容不是 Shell "
        "安装脚本（可能是网络或地区提示页面）; 127.0.0.1"))
        << out.status.error().text();
    EXPECT_TRUE(commands.empty());
}

TEST_F(ShellFixture, BuiltInSourcesAreTheShellScripts) {
    Native builtin;
    builtin.GOOS = "linux";
    builtin.MirrorBase = "https://mirror.example";
    EXPECT_EQ(builtin.sources("claude-code"),
              (std::vector<std::string>{"https://claude.ai/install.sh",
                                        "https://mirror.example/claude-code-releases/bootstrap.sh"}));
    EXPECT_EQ(builtin.sources("codex"), (std::vector<std::string>{"https://chatgpt.com/codex/install.sh",
                                                                  "https://mirror.example/codex/install.sh"}));
    builtin.GOOS = "windows";
    EXPECT_EQ(builtin.sources("codex"), (std::vector<std::string>{"https://chatgpt.com/codex/install.ps1",
                                                                  "https://mirror.example/codex/install.ps1"}));
}

}  // namespace
}  // namespace corvalet::toolinstall::test
