// The install log (cleaning, size limit, tail, throttled lines) and the installer's environments.

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "toolinstall/env_list.h"
#include "toolinstall/install_log.h"
#include "toolinstall/ticket.h"

namespace corvalet::toolinstall {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(CleanOutput, RemovesControlSequencesAndCharacters) {
    struct Case {
        std::string in, out;
    };
    std::vector<Case> cases = {
        {"\x1b[32m完成\x1b[0m", "完成"},
        {"a\x1b[2K\x1b[1Gb", "ab"},
        {"tab\there\r\nnext\n", "tab\there\r\nnext\n"},
        {"bell\x07 nul\x01 esc\x1b alone", "bell nul esc alone"},
        {"\x1b[?25l光标", "光标"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanOutput(c.in), c.out) << c.in;
}

struct LogTest : ::testing::Test {
    TempDir dir;
    std::filesystem::path file = dir / "claude-code-job-1.log";
    std::unique_ptr<InstallLog> log;
    InstallLog::Clock::time_point t{};
    std::vector<std::string> lines;
    void SetUp() override {
        log = std::move(InstallLog::create(file).value());
        log->now = [this] { return t; };
        log->setEmit([this](const std::string& l) { lines.push_back(l); });
    }
};

TEST_F(LogTest, RefusesAnExistingFile) { EXPECT_FALSE(InstallLog::create(file)); }

TEST_F(LogTest, LinesAreThrottledToOneIn250Milliseconds) {
    log->Write("第一行\n第二行\n");
    t += 100ms;
    log->Write("too soon\n");
    t += 150ms;  // 250 ms after the first
    log->Write("\x1b[1m  latest  \x1b[0m\n\n");
    log->Write("   \n");  // blank: never a line
    log->note("a note is never shown");
    EXPECT_EQ(lines, (std::vector<std::string>{"第二行", "latest"}));
    log->Close();
    EXPECT_EQ(testing::readFile(file), "第一行\n第二行\ntoo soon\n  latest  \n\n   \na note is never shown\n");
}

TEST_F(LogTest, LongLinesAreCutAt400Characters) {
    std::string line;
    for (int i = 0; i < 401; ++i) line += "字";
    log->Write(line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], line.substr(0, 400 * 3) + "…");
}

TEST_F(LogTest, FileStopsAt128KiBWhileTailAndLinesGoOn) {
    std::string chunk(1000, 'x');
    chunk.back() = '\n';
    for (int i = 0; i < 140; ++i) {
        t += 1s;
        log->Write(chunk);
    }
    t += 1s;
    log->Write("the very end\n");
    EXPECT_EQ(lines.back(), "the very end");
    EXPECT_TRUE(log->Tail().ends_with("x\nthe very end"));
    EXPECT_LE(log->Tail().size(), 4096u);
    log->Close();
    EXPECT_EQ(std::filesystem::file_size(file), 131072u);
}

TEST(LimitedOutput, KeepsTheFirst4096Bytes) {
    LimitedOutput out;
    out.Write(std::string(4000, 'a'));
    out.Write(std::string(200, 'b'));
    out.Write("c");
    EXPECT_EQ(out.String(), std::string(4000, 'a') + std::string(96, 'b'));
}

TEST(InstallerEnv, DropsSecretsAndMakesCodexQuiet) {
    EnvList in = {"PATH=C:\\bin",  "OPENAI_API_KEY=sk-1", "my_api_key_x=1",          "GITHUB_TOKEN=t",  "TOKEN=keep",
                  "DB_PASSWORD=p", "password=p",          "codex_non_interactive=0", "HOME=/home/张三", "=C:=C:\\"};
    EXPECT_EQ(installerEnv(in),
              (EnvList{"PATH=C:\\bin", "TOKEN=keep", "HOME=/home/张三", "=C:=C:\\", "CODEX_NON_INTERACTIVE=1"}));
}

TEST(ProxyEnv, ReplacesProxySettings) {
    EnvList in = {"https_proxy=http://mine", "No_Proxy=x", "PATH=/bin", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=0",
                  "all_proxy=y"};
    EXPECT_EQ(withProxyEnv(in, "https://u:p@dl.example:9443", "dl.example"),
              (EnvList{"PATH=/bin", "HTTPS_PROXY=https://u:p@dl.example:9443", "HTTP_PROXY=https://u:p@dl.example:9443",
                       "NO_PROXY=localhost,127.0.0.1,::1,dl.example", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"}));
}

TEST(ProxyEnv, LoopbackIsAddedToTheUsersNoProxy) {
    struct Case {
        EnvList in;
        std::string noProxy;
    };
    std::vector<Case> cases = {
        {{}, "NO_PROXY=localhost,127.0.0.1,::1"},
        {{"NO_PROXY="}, "NO_PROXY=localhost,127.0.0.1,::1"},
        {{"no_proxy=corp.example, LOCALHOST"}, "NO_PROXY=corp.example, LOCALHOST,127.0.0.1,::1"},
        {{"no_proxy=", "NO_PROXY=a,::1"}, "NO_PROXY=a,::1,localhost,127.0.0.1"},
    };
    for (const auto& c : cases) {
        EnvList in = c.in;
        in.push_back("HTTPS_PROXY=http://mine");
        EXPECT_EQ(withLoopbackNoProxy(in), (EnvList{"HTTPS_PROXY=http://mine", c.noProxy}));
    }
}

TEST(ShortReason, OneLineOfAtMost80Characters) {
    EXPECT_EQ(shortReason(base::Error("  a\n\tb   c  ")), "a b c");
    std::string longText(81, 'x');
    EXPECT_EQ(shortReason(base::Error(longText)), std::string(80, 'x') + "…");
    std::string chinese;
    for (int i = 0; i < 80; ++i) chinese += "错";
    EXPECT_EQ(shortReason(base::Error(chinese)), chinese);
}

}  // namespace
}  // namespace corvalet::toolinstall
