#pragma once
// An installer run on loopback: the vendor's script host ("localhost") and the service's mirror
// ("127.0.0.1") as HTTPS servers with a CA of the test, a home folder with a Chinese name, and a
// runner that plays PowerShell: it runs the fetched script's "installation" (writes the tool's
// executable, prints output, may download through the relay) and answers the tool's --version.

#include <gtest/gtest.h>

#include <mutex>

#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "toolinstall/native.h"

namespace corvalet::toolinstall::test {

namespace fs = std::filesystem;
using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;

inline const std::string kScript = "[CmdletBinding()]\nparam([string]$Target = 'latest')\nWrite-Output 'installing'\n";

// The order of the members matters. The paths and certificates of later ones are made from dir and
// pki, and the servers come after the handlers they call, so they are destroyed before them.
struct InstallFixture : ::testing::Test {
    testing::TempDir dir;
    testing::TestPki pki;
    fs::path home = dir / "家目录";
    fs::path bin = dir / "工具" / "bin";
    fs::path caFile = dir / "ca.pem";

    std::mutex mu;
    std::function<TestResponse(const TestRequest&)> officialHandler = [](const TestRequest&) {
        return TestResponse::text(200, kScript, "text/plain");
    };
    std::function<TestResponse(const TestRequest&)> mirrorHandler = [](const TestRequest&) {
        return TestResponse::text(404, "no");
    };
    // The handler is looked up anew at each request, so a test may replace it although the server
    // is already running. No lock covers it, so assign it before the install starts.
    HttpTestServer official{[this](const TestRequest& r) { return officialHandler(r); }, {.tls = pki.issueServer()}};
    HttpTestServer mirror{[this](const TestRequest& r) { return mirrorHandler(r); }, {.tls = pki.issueServer()}};

    // What the played installer does; default: puts the tool in place and succeeds.
    std::function<base::Status(const base::Context&, const Command&, const OutputSink&)> script;
    // Must be the tool's name plus .exe or .cmd, or LookPath does not find what the played
    // installer wrote. A test for codex has to change it.
    std::string exeName = "claude.exe";
    std::string versionOutput = "2.1.3 (Claude Code)\n";
    std::vector<Command> commands;
    std::vector<std::string> scriptsRun;  // the installer script each PowerShell run found
    int tickets = 0;
    std::vector<Progress> progress;

    Native n;

    std::string officialURL() const { return "https://localhost:" + std::to_string(official.port()); }
    std::string mirrorURL() const { return mirror.url(); }

    void SetUp() override {
        testing::writeFile(caFile, pki.caPem());
        fs::create_directories(home);
        fs::create_directories(bin);
        n.Root = (dir / "数据" / "tool-install").string();
        n.Client = platform::HttpClientOptions{.extraCAFiles = {caFile.string()}, .proxyFromEnvironment = false};
        // Selects the Windows way of installing, whatever system the test runs on.
        n.GOOS = "windows";
        n.MirrorBase = mirrorURL() + "/";
        // Each tool has two script addresses, the vendor's first and the mirror's second.
        n.Sources = SourceMap{
            {"claude-code", {officialURL() + "/install.ps1", mirrorURL() + "/claude-code-releases/bootstrap.ps1"}},
            {"codex", {officialURL() + "/codex/install.ps1", mirrorURL() + "/codex/install.ps1"}}};
        // Includes a key of the user, so that a test can look into the recorded commands to see
        // whether it was passed on.
        n.Environ = [] { return EnvList{"SystemRoot=C:\\Win", "PATH=C:\\bin", "OPENAI_API_KEY=sk-user-secret"}; };
        n.Env = [this] {
            toolrun::Env env;
            env.Home = home.string();
            // Looks in the fixture's bin folder alone, .exe before .cmd, so a tool installed on
            // the machine cannot influence a test. Until the script has written the file the
            // lookup fails.
            env.LookPath = [this](const std::string& name) -> base::Result<std::string> {
                for (const char* ext : {".exe", ".cmd"}) {
                    fs::path p = bin / (name + ext);
                    if (fs::exists(p)) return p.string();
                }
                return base::fail("not found");
            };
            return env;
        };
        n.Ticket = [this](const base::Context&, const std::string&) -> base::Result<std::optional<ProxyTicket>> {
            std::lock_guard lock(mu);
            ++tickets;
            // The slash and the Chinese characters in the password cannot stand unescaped in the
            // user part of a URL, so a wrong encoding would show.
            return ProxyTicket{
                .ProxyURL = "https://dl.corvalet.com:9443", .Username = "t-7f3a", .Password = "Pw/9+密钥x"};
        };
        script = [this](const base::Context&, const Command&, const OutputSink& out) -> base::Status {
            // The file just has to exist; its version is answered by the Run hook, which starts no
            // process.
            testing::writeFile(bin / exeName, "MZ");
            out("Installing Claude Code native build latest...\n");
            return {};
        };
        n.Run = [this](const base::Context& token, const Command& cmd, const OutputSink& out) -> base::Status {
            {
                std::lock_guard lock(mu);
                commands.push_back(cmd);
            }
            if (cmd.Path.ends_with("powershell.exe")) {
                {
                    std::lock_guard lock(mu);
                    // The ninth argument is the path of the script file. It is read during the
                    // run, while the file is sure to be needed, and at() throws if the command has
                    // fewer arguments.
                    scriptsRun.push_back(testing::readFile(cmd.Args.at(8)));
                }
                // Called after the lock is released: the mutex is not recursive, so a script that
                // takes it itself would otherwise block.
                return script(token, cmd, out);
            }
            // Any command other than PowerShell counts as the question for the tool's version.
            out(versionOutput);
            return {};
        };
    }

    InstallOutcome install(const std::string& tool, const std::string& version = "",
                           base::Context token = base::Context::background()) {
        // Progress is appended and not cleared, so after a second install the list holds the
        // messages of both.
        return n.Install(token, tool, version, [this](const Progress& p) {
            std::lock_guard lock(mu);
            progress.push_back(p);
        });
    }

    std::vector<fs::path> rootEntries() const {
        std::vector<fs::path> out;
        // Lists direct children in no fixed order, and throws if the root folder does not exist.
        for (const auto& e : fs::directory_iterator(n.Root)) out.push_back(e.path());
        return out;
    }

    bool sawMessage(const std::string& text) {
        std::lock_guard lock(mu);
        // The whole message must be equal; a part of it is not enough.
        return std::ranges::any_of(progress, [&](const Progress& p) { return p.Message == text; });
    }
};

}  // namespace corvalet::toolinstall::test
