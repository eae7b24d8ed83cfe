// The client's download relay and installer flow against the stand-in service's mirror: the
// ticket from the site, the relay over the ticket's mirror path, resumes and refusals under the
// mirror's faults, and the bytes the install script receives.

#include <mutex>

#include "base/crypto.h"
#include "mirror_fixture.h"
#include "toolinstall/native.h"
#include "toolinstall/install_log.h"
#include "toolinstall/relay.h"

namespace corvalet::test {
namespace {

namespace fs = std::filesystem;

toolinstall::RelayTuning quickTuning() {
    // A short stall limit and short pauses, so that a test does not wait out the real ones.
    return {.Stall = std::chrono::seconds(1), .Backoff = [](int) -> toolinstall::RelayTuning::Duration { return 20ms; }};
}

struct Notes {
    std::mutex mu;
    std::vector<std::string> all;
    void add(const std::string& m) {
        std::lock_guard lock(mu);
        all.push_back(m);
    }
    bool contains(const std::string& part) {
        std::lock_guard lock(mu);
        return std::ranges::any_of(all, [&](const std::string& m) { return m.find(part) != std::string::npos; });
    }
};

TEST_F(MirrorFixture, RelayAgainstTheMirrorsFaults) {
    auto t = ticket("claude-code");
    json info = fileInfo(kClaudeExe);
    const std::string etag = info["etag"], lastModified = info["last_modified"];
    const json cutAt1MiB = {{"kind", "cut"}, {"after", 1048576}, {"times", 1}, {"path", kClaudeExe}};

    struct Case {
        std::string name;
        std::vector<json> faults;
        int status;                       // what the script receives; 0: a broken download
        std::vector<std::string> ranges;  // the range requests the mirror saw, in order
        std::string ifRange;              // the validator they carried
        std::string note;                 // a note the relay made
    };
    std::vector<Case> cases = {
        {"cut, resumed from the exact byte", {cutAt1MiB}, 200, {"bytes=1048576-"}, etag, "下载中断，正在从 1.0 MB 处续传（第 1 次）"},
        {"stalled, resumed",
         {{{"kind", "stall"}, {"after", 2000000}, {"times", 1}}},
         200,
         {"bytes=2000000-"},
         etag,
         "下载中转：中断原因：超过 1 秒没有收到数据"},
        {"weak tag: resumed by date", {{{"kind", "weak_etag"}}, cutAt1MiB}, 200, {"bytes=1048576-"}, lastModified, "续传 1 次"},
        {"no validators: not resumable", {{{"kind", "no_validators"}}, cutAt1MiB}, 0, {}, "", "服务器没有提供校验信息，无法续传：unexpected EOF"},
        {"200 for a range: fatal at once",
         {cutAt1MiB, {{"kind", "full_for_range"}}},
         0,
         {"bytes=1048576-"},
         etag,
         "续传请求返回了 HTTP 200，文件可能已变化"},
        {"503 on a resume counts one and tries again",
         {cutAt1MiB, {{"kind", "status"}, {"status", 503}, {"times", 1}}},
         200,
         {"bytes=1048576-", "bytes=1048576-"},
         etag,
         "（第 2 次）"},
        {"the 13th interruption aborts",
         {{{"kind", "cut"}, {"after", 100000}}},
         0,
         std::vector<std::string>(12, ""),
         etag,
         "已续传 12 次仍未完成：unexpected EOF"},
        {"two 503s, then the file", {{{"kind", "status"}, {"status", 503}, {"times", 2}}}, 200, {}, "", ""},
        {"404 with its body passed through",
         {{{"kind", "status"}, {"status", 404}, {"body", "<h1>没有这个文件</h1>"}, {"content_type", "text/html"}, {"times", 1}}},
         404,
         {},
         "",
         "返回 HTTP 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_.control("DELETE", "/mirror/faults");
        sim_.control("DELETE", "/mirror/requests");
        for (const auto& f : c.faults) fault(f);
        Notes notes;
        auto relay = toolinstall::Relay::start(
            base::Context::background(), "/claude-code-releases/", toolinstall::mirrorUpstream(mirror(), t),
            platform::HttpClientOptions{.extraCAFiles = {sim_.caFile()}, .proxyFromEnvironment = false},
            [&notes](const std::string& m, bool) { notes.add(m); }, nullptr, quickTuning());
        ASSERT_TRUE(relay) << relay.error().text();
        auto got = client_->send(base::Context::background(), {.url = (*relay)->BaseURL() + kClaudeExe});
        (*relay)->Close();

        if (c.status == 0) {
            EXPECT_FALSE(got && got->status == 200 && got->body.size() == info["size"]);
        } else {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(got->status, c.status);
            if (c.status == 200) EXPECT_EQ(base::sha256Hex(got->body), info["sha256"]);
            if (c.status == 404) {
                EXPECT_EQ(got->body, "<h1>没有这个文件</h1>");
                EXPECT_EQ(got->header("Content-Type"), "text/html");
            }
        }
        std::vector<std::string> ranges;
        for (const auto& r : requests()) {
            std::string range = r["range"];
            if (range.empty()) continue;
            ranges.push_back(c.name == "the 13th interruption aborts" ? "" : range);
            EXPECT_EQ(r["if_range"], c.ifRange);
        }
        EXPECT_EQ(ranges, c.ranges);
        if (!c.note.empty()) EXPECT_TRUE(notes.contains(c.note)) << c.note;
    }
}

TEST_F(MirrorFixture, InstallerFallsBackToTheMirrorAndTheScriptGetsTheWholeFile) {
    testing::TempDir dir;
    const fs::path bin = dir / "工具" / "bin";
    fs::create_directories(bin);
    auto t = ticket("claude-code");
    const std::string password = t.Password;
    json info = fileInfo(kClaudeExe);

    toolinstall::Native n;
    n.Root = (dir / "数据" / "tool-install").string();
    n.Client = platform::HttpClientOptions{.extraCAFiles = {sim_.caFile()}, .proxyFromEnvironment = false};
    n.GOOS = "windows";
    n.MirrorBase = mirror();
    n.Sources = toolinstall::SourceMap{{"claude-code", {vendors() + "/install.ps1", mirror() + "/claude-code-releases/bootstrap.ps1"}}};
    n.Tune = quickTuning();
    n.Environ = [] { return toolinstall::EnvList{"SystemRoot=C:\\Windows", "PATH=C:\\bin"}; };
    n.Env = [bin] {
        toolrun::Env env;
        env.LookPath = [bin](const std::string& name) -> base::Result<std::string> {
            fs::path p = bin / (name + ".exe");
            if (fs::exists(p)) return p.string();
            return base::fail("not found");
        };
        return env;
    };
    n.Ticket = [&](const base::Context&, const std::string& tool) -> base::Result<std::optional<toolinstall::ProxyTicket>> {
        return ticket(tool);
    };
    // Plays PowerShell running the rewritten script: the version, the manifest, the program
    // through the relay, its checksum, then the program in place. The tool answers its version.
    n.Run = [&](const base::Context& token, const toolinstall::Command& cmd, const toolinstall::OutputSink& out) -> base::Status {
        if (!cmd.Path.ends_with("powershell.exe")) {
            out("2.0.14 (Claude Code)\n");
            return {};
        }
        std::string script = testing::readFile(cmd.Args.at(8));
        const std::string marker = "$DOWNLOAD_BASE_URL = \"";
        auto at = script.find(marker);
        if (at == std::string::npos) return base::fail("no download base");
        std::string base = script.substr(at + marker.size(), script.find('"', at + marker.size()) - at - marker.size());
        auto relayClient = platform::makeHttpClient({.maxBodyBytes = 16u * 1024 * 1024, .proxyFromEnvironment = false});
        auto get = [&](const std::string& path) { return relayClient->send(token, {.url = base + path}); };
        auto latest = get("/latest");
        if (!latest || latest->status != 200) return base::fail("latest failed");
        std::string version(toolinstall::trimSpace(latest->body));
        auto manifest = get("/" + version + "/manifest.json");
        if (!manifest || manifest->status != 200) return base::fail("manifest failed");
        std::string checksum = json::parse(manifest->body)["platforms"]["win32-x64"]["checksum"];
        auto exe = get("/" + version + "/win32-x64/claude.exe");
        if (!exe || exe->status != 200) return base::fail("download failed");
        if (base::sha256Hex(exe->body) != checksum) return base::fail("Checksum verification failed");
        testing::writeFile(bin / "claude.exe", exe->body);
        // One write: the log passes on only the last line of a burst of output.
        std::string said;
        for (const auto& e : cmd.Env) {
            if (e.starts_with("HTTPS_PROXY=")) said += "using " + e + "\n";
        }
        out(said + "Claude Code " + version + " installed\n");
        return {};
    };

    // The vendor answers a notice page; the mirror cuts the program once.
    fault({{"server", "vendor"}, {"kind", "html"}, {"path", "/claude-code-releases/bootstrap.ps1"}});
    fault({{"kind", "cut"}, {"after", 1048576}, {"times", 1}, {"path", kClaudeExe}});
    std::mutex mu;
    std::vector<toolinstall::Progress> progress;
    auto outcome = n.Install(base::Context::background(), "claude-code", "", [&](const toolinstall::Progress& p) {
        std::lock_guard lock(mu);
        progress.push_back(p);
    });
    ASSERT_TRUE(outcome.status) << outcome.status.error().text();
    EXPECT_EQ(outcome.result.Version, "2.0.14 (Claude Code)");
    EXPECT_EQ(base::sha256Hex(testing::readFile(bin / "claude.exe")), info["sha256"]);

    auto seen = [&](const std::string& message) {
        std::lock_guard lock(mu);
        return std::ranges::any_of(progress, [&](const toolinstall::Progress& p) { return p.Message == message; });
    };
    EXPECT_TRUE(seen("上一个安装源没有成功，改用下一个安装源重试…"));
    EXPECT_TRUE(seen("下载中断，正在从 1.0 MB 处续传（第 1 次）"));
    EXPECT_TRUE(seen("Claude Code 2.0.14 installed"));

    // The ticket reached the mirror (the resume carried the strong tag) but no log or progress.
    bool resumed = false;
    for (const auto& r : requests()) resumed |= r["range"] == "bytes=1048576-" && r["if_range"] == info["etag"];
    EXPECT_TRUE(resumed);
    std::string log = testing::readFile(outcome.result.LogPath);
    EXPECT_NE(log.find("using HTTPS_PROXY=***"), std::string::npos) << log;
    const std::string escaped = password.substr(0, password.find('/')) + "%2F";
    for (const auto& secret : {password, escaped}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
        for (const auto& p : progress) EXPECT_EQ(p.Message.find(secret), std::string::npos) << p.Message;
    }
}

}  // namespace
}  // namespace corvalet::test
