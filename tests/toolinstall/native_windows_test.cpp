// The installer end to end on Windows (under Wine): the real runner starts a stand-in PowerShell
// found under the test's SystemRoot, which plays the script fetched from a loopback server and
// puts a stand-in tool where the official installer would; the real runner then asks that tool
// for its version. Every folder has a Chinese name.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/path_text.h"
#include "recording_manager.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace corvalet::toolinstall {
namespace {

namespace fs = std::filesystem;
using base::pathFromUtf8;
using base::pathToUtf8;
using testing::HttpTestServer;
using testing::readFile;
using testing::TestRequest;
using testing::TestResponse;
using testing::writeFile;

constexpr const char* kScriptHead = "[CmdletBinding()]\nparam([string]$Target = 'latest')\n";

// The Windows test build has no TLS server: this client sends the flow's https:// requests to the
// same loopback address in plain HTTP, through the real WinHTTP client.
class PlainLoopbackClient final : public platform::HttpClient {
public:
    explicit PlainLoopbackClient(std::shared_ptr<platform::HttpClient> inner) : inner_(std::move(inner)) {}
    platform::HttpResult send(const base::Context& ctx, const platform::HttpRequest& request) override {
        platform::HttpRequest plain = request;
        if (plain.url.starts_with("https://127.0.0.1:")) plain.url.replace(0, 5, "http");
        return inner_->send(ctx, plain);
    }

private:
    std::shared_ptr<platform::HttpClient> inner_;
};

// Whether the process is gone, waiting a while for a stop that is still under way. One still
// running is stopped here, so that a failing test leaves nothing behind.
bool processGone(DWORD pid) {
    HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    if (!h) return true;
    bool gone = ::WaitForSingleObject(h, 10000) == WAIT_OBJECT_0;
    if (!gone) ::TerminateProcess(h, 1);
    ::CloseHandle(h);
    return gone;
}

struct NativeOnWindows : ::testing::Test {
    testing::TempDir dir;
    fs::path systemRoot = dir.path() / pathFromUtf8("系统") / "Windows";
    fs::path home = dir.path() / pathFromUtf8("用户") / pathFromUtf8("张三");
    fs::path release = dir.path() / pathFromUtf8("发布") / "claude.exe";
    fs::path root = dir.path() / pathFromUtf8("数据") / "tool-install";

    std::mutex mu;
    std::string script;  // what the vendor's host serves as the install script
    HttpTestServer official{[this](const TestRequest& r) {
        std::lock_guard lock(mu);
        if (r.path != "/install.ps1") return TestResponse::text(404, "no");
        return TestResponse::text(200, script, "text/plain");
    }};
    std::string sourceURL = "https://127.0.0.1:" + std::to_string(official.port()) + "/install.ps1";
    Native n;

    void SetUp() override {
        writeFile(systemRoot / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe",
                  readFile(CORVALET_POWERSHELL_STANDIN));
        writeFile(release, readFile(CORVALET_TOOL_VERSION_STANDIN));
        fs::create_directories(home);
        n.Root = pathToUtf8(root);
        n.Client = platform::HttpClientOptions{.proxyFromEnvironment = false};
        n.ScriptHttp = [](const platform::HttpClientOptions& options) {
            return std::make_shared<PlainLoopbackClient>(platform::makeHttpClient(options));
        };
        n.Sources = SourceMap{{"claude-code", {sourceURL}}};
        n.Environ = [this] {
            return EnvList{"SystemRoot=" + pathToUtf8(systemRoot), "USERPROFILE=" + pathToUtf8(home),
                           "OPENAI_API_KEY=sk-user-secret"};
        };
        n.Env = [this] {
            toolrun::Env env;
            env.Home = pathToUtf8(home);
            return env;
        };
    }

    void serve(const std::string& directives) {
        std::lock_guard lock(mu);
        script = kScriptHead + directives;
    }

    std::vector<fs::path> rootEntries() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path());
        return out;
    }
};

TEST_F(NativeOnWindows, InstallsWithTheOfficialScriptAndVerifiesTheVersion) {
    serve(
        "# standin installer\n"
        "# standin say Installing Claude Code native build latest...\n"
        "# standin env OPENAI_API_KEY\n"
        "# standin env CODEX_NON_INTERACTIVE\n"
        "# standin install " +
        pathToUtf8(release) + "\n");
    auto out = n.Install(base::Context::background(), "claude-code", "", nullptr);
    ASSERT_TRUE(out.status) << out.status.error().text();
    EXPECT_EQ(out.result.Version, "2.0.14 (Claude Code)");
    EXPECT_EQ(out.result.BinPath, pathToUtf8(home / ".local" / "bin" / "claude.exe"));
    EXPECT_EQ(official.requestCount(), 1);

    // The job folder is gone; exactly one log is left.
    auto entries = rootEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(pathToUtf8(entries[0]), out.result.LogPath);

    // The stand-in got the runner's arguments whole, the fetched script under the Chinese root,
    // and an environment without the user's key.
    std::string log = readFile(entries[0]);
    for (const std::string& line :
         {"Official installer source: " + sourceURL,
          std::string("PowerShell stand-in: -Tool claude-code -Target latest"),
          "installer: " + pathToUtf8(root / "job-"), std::string("official-installer.ps1"),
          std::string("Installing Claude Code native build latest..."), std::string("OPENAI_API_KEY is unset"),
          std::string("CODEX_NON_INTERACTIVE=1"), std::string("installed claude.exe"),
          std::string("Version verification: 2.0.14 (Claude Code)")}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << " not in\n" << log;
    }
}

TEST_F(NativeOnWindows, AFailingInstallerGivesItsExitCodeAndTheLogTail) {
    serve(
        "# standin say Downloading...\n"
        "# standin warn Installation failed: disk full\n"
        "# standin exit 3\n"
        "# standin install " +
        pathToUtf8(release) + "\n");
    auto out = n.Install(base::Context::background(), "claude-code", "", nullptr);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().text(),
              "官方安装程序未成功（127.0.0.1: exit status 3）\n"
              "Official installer source: " +
                  sourceURL +
                  "\n"
                  "PowerShell stand-in: -Tool claude-code -Target latest\n"
                  "Downloading...\n"
                  "Installation failed: disk full\n"
                  "Installer from 127.0.0.1 failed: exit status 3\n"
                  "安装日志：" +
                  out.result.LogPath);
    EXPECT_FALSE(fs::exists(home / ".local"));
    ASSERT_EQ(rootEntries().size(), 1u);
}

TEST_F(NativeOnWindows, CancelStopsTheWholeInstallerTree) {
    fs::path pidFile = dir.path() / pathFromUtf8("进程.txt");
    serve(
        "# standin say Downloading...\n"
        "# standin hold " +
        pathToUtf8(pidFile) + "\n");
    test::RecordingManager rm(n);
    std::atomic<bool> finished{false};
    std::thread canceller([&] {
        // Once the script's child says it is running, the whole tree is up.
        while (!fs::exists(pidFile) && !finished) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(rm.m.Cancel("claude-code"));
    });
    auto st = rm.m.Install(base::Context::background(), "claude-code", "");
    finished = true;
    canceller.join();
    auto seen = rm.records();

    EXPECT_EQ(st.error().text(), "安装已取消；已完成的安装步骤会保留，可刷新检测或重试");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().Phase, "cancelled");
    ASSERT_TRUE(fs::exists(pidFile));
    std::istringstream pids(readFile(pidFile));
    DWORD parent = 0, child = 0;
    pids >> parent >> child;
    ASSERT_NE(parent, 0u);
    ASSERT_NE(child, 0u);
    EXPECT_TRUE(processGone(parent)) << "the stand-in PowerShell " << parent << " is still running";
    EXPECT_TRUE(processGone(child)) << "the installer's child " << child << " is still running";
    ASSERT_EQ(rootEntries().size(), 1u);  // the log only
    EXPECT_NE(readFile(rootEntries()[0]).find("waiting for the download"), std::string::npos);
}

}  // namespace
}  // namespace corvalet::toolinstall
