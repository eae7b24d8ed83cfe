// The client's download relay and installer flow against the stand-in service's mirror: the
// ticket from the site, the relay over the ticket's mirror path, resumes and refusals under the
// mirror's faults, and the bytes the install script receives.

#include <mutex>

#include "base/crypto.h"
#include "mirror_fixture.h"
#include "toolinstall/install_log.h"
#include "toolinstall/native.h"
#include "toolinstall/relay.h"

namespace corvalet::test {
namespace {

namespace fs = std::filesystem;

// The pause ignores the attempt number it is given and is 20 ms each time. The stall limit of one
// second also appears in a note that the stalled case expects, so the two must change together.
toolinstall::RelayTuning quickTuning() {
    // A short stall limit and short pauses, so that a test does not wait out the real ones.
    return {.Stall = std::chrono::seconds(1),
            .Backoff = [](int) -> toolinstall::RelayTuning::Duration { return 20ms; }};
}

// Collects the relay's notes. Adding and searching both take the lock, so a note may arrive from
// another thread while the test reads.
struct Notes {
    std::mutex mu;
    std::vector<std::string> all;
    void add(const std::string& m) {
        std::lock_guard lock(mu);
        all.push_back(m);
    }
    // Matches a part of a note, so the cases need not repeat the text around it.
    bool contains(const std::string& part) {
        std::lock_guard lock(mu);
        return std::ranges::any_of(all, [&](const std::string& m) { return m.find(part) != std::string::npos; });
    }
};

// Each case sets its faults on the mirror, starts a new relay, downloads the program through it
// once, and then compares three things: what the caller received, the range requests the mirror
// logged, and the relay's notes. The ticket is shared by all the cases.
TEST_F(MirrorFixture, RelayAgainstTheMirrorsFaults) {
    auto t = ticket("claude-code");
    json info = fileInfo(kClaudeExe);
    const std::string etag = info["etag"], lastModified = info["last_modified"];
    // A cut after 1048576 bytes means that bytes 0 to 1048575 have arrived, so the resume must ask
    // for "bytes=1048576-", and the note shows it as 1.0 MB.
    const json cutAt1MiB = {{"kind", "cut"}, {"after", 1048576}, {"times", 1}, {"path", kClaudeExe}};

    struct Case {
        std::string name;
        std::vector<json> faults;
        int status;                       // what the script receives; 0: a broken download
        std::vector<std::string> ranges;  // the range requests the mirror saw, in order
        std::string ifRange;              // the validator they carried
        std::string note;                 // a note the relay made
    };
    // In the 503 case the failed resume brings no bytes, so the same range is asked for twice and
    // the note counts two. The cut without "times" strikes every answer: the first request and 12
    // resumes make 13 interruptions, and the last one aborts. With a weak tag the relay must send
    // the date in If-Range, since a weak tag cannot vouch for equal bytes. A 503 before any data
    // is retried as a plain request, so no range is logged.
    std::vector<Case> cases = {
        {"cut, resumed from the exact byte",
         {cutAt1MiB},
         200,
         {"bytes=1048576-"},
         etag,
         "下载中断，正在从 1.0 MB 处续传（第 1 次）"},
        {"stalled, resumed",
         {{{"kind", "stall"}, {"after", 2000000}, {"times", 1}}},
         200,
         {"bytes=2000000-"},
         etag,
         "下载中转：中断原因：超过 1 秒没有收到数据"},
        {"weak tag: resumed by date",
         {{{"kind", "weak_etag"}}, cutAt1MiB},
         200,
         {"bytes=1048576-"},
         lastModified,
         "续传 1 次"},
        {"no validators: not resumable",
         {{{"kind", "no_validators"}}, cutAt1MiB},
         0,
         {},
         "",
         "服务器没有提供校验信息，无法续传：unexpected EOF"},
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
         {{{"kind", "status"},
           {"status", 404},
           {"body", "<h1>没有这个文件</h1>"},
           {"content_type", "text/html"},
           {"times", 1}}},
         404,
         {},
         "",
         "返回 HTTP 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults without "times" would stay active into the next case, and old log entries would
        // be counted among its ranges, so both are cleared first.
        sim_.control("DELETE", "/mirror/faults");
        sim_.control("DELETE", "/mirror/requests");
        for (const auto& f : c.faults) fault(f);
        // Declared before the relay, whose callback refers to it, so that it is destroyed after
        // the relay.
        Notes notes;
        auto relay = toolinstall::Relay::start(
            base::Context::background(), "/claude-code-releases/", toolinstall::mirrorUpstream(mirror(), t),
            platform::HttpClientOptions{.extraCAFiles = {sim_.caFile()}, .proxyFromEnvironment = false},
            [&notes](const std::string& m, bool) { notes.add(m); }, nullptr, quickTuning());
        ASSERT_TRUE(relay) << relay.error().text();
        // An ordinary download without a Range header: the resumes happen between the relay and
        // the mirror, and the caller sees a single answer.
        auto got = client_->send(base::Context::background(), {.url = (*relay)->BaseURL() + kClaudeExe});
        (*relay)->Close();

        if (c.status == 0) {
            // A broken download may show as a transport error, another status or a short body.
            // Only a complete file with status 200 is ruled out.
            EXPECT_FALSE(got && got->status == 200 && got->body.size() == info["size"]);
        } else {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(got->status, c.status);
            if (c.status == 200) {
                // The digest of the whole body shows that the pieces were joined with no byte
                // missing or repeated.
                EXPECT_EQ(base::sha256Hex(got->body), info["sha256"]);
            }
            if (c.status == 404) {
                EXPECT_EQ(got->body, "<h1>没有这个文件</h1>");
                EXPECT_EQ(got->header("Content-Type"), "text/html");
            }
        }
        std::vector<std::string> ranges;
        for (const auto& r : requests()) {
            std::string range = r["range"];
            // Requests from the start of the file carry no range; only resumes are compared.
            if (range.empty()) continue;
            // In the case of 13 interruptions each range is replaced by an empty string, so the
            // comparison checks that there were 12 resumes and not where each one began. The
            // validator is still checked for each.
            ranges.push_back(c.name == "the 13th interruption aborts" ? "" : range);
            EXPECT_EQ(r["if_range"], c.ifRange);
        }
        EXPECT_EQ(ranges, c.ranges);
        if (!c.note.empty()) {
            EXPECT_TRUE(notes.contains(c.note)) << c.note;
        }
    }
}

// Plays PowerShell running a rewritten install script the way the sim's scripts are written:
// the latest version, the program through the relay and its checksum, then the program in
// place. Answers what it said.
base::Result<std::string> playScript(const base::Context& token, const toolinstall::Command& cmd, const fs::path& bin) {
    // The positions follow the command line that the installer builds: argument 8 is the script
    // file and argument 10 the tool. If that order changes, these must too; at() throws when the
    // list is shorter.
    const std::string tool = cmd.Args.at(10);
    const std::string script = testing::readFile(cmd.Args.at(8));
    // The text up to the opening quote of the assignment in each tool's script. What follows, up
    // to the closing quote, is the download base that the installer wrote in.
    const std::string marker = tool == "codex" ? "$ReleasesBaseUri = \"" : "$DOWNLOAD_BASE_URL = \"";
    auto at = script.find(marker);
    if (at == std::string::npos) return base::fail("no download base");
    at += marker.size();
    const std::string base = script.substr(at, script.find('"', at) - at);
    // Made without the sim's CA file, unlike the fixture's client. The body limit of 16 MiB must
    // stay above the size of the sim's programs.
    auto relayClient = platform::makeHttpClient({.maxBodyBytes = 16u * 1024 * 1024, .proxyFromEnvironment = false});
    // A transport error and any status other than 200 both become a failure, which CV_TRY returns
    // from playScript at once.
    auto get = [&](const std::string& path) -> base::Result<std::string> {
        auto r = relayClient->send(token, {.url = base + path});
        if (!r || r->status != 200) return base::fail("download of " + path + " failed");
        return r->body;
    };
    std::string version, program, checksum;
    if (tool == "codex") {
        std::string tag = json::parse(CV_TRY(get("/channels/latest")))["tag_name"];
        // The tag carries a prefix of 6 characters: "rust-v0.46.0" gives the version "0.46.0". The
        // full tag is still needed for the asset path.
        version = tag.substr(std::string("rust-v").size());
        const std::string asset = "/releases/" + tag + "/codex-x86_64-pc-windows-msvc.exe";
        program = CV_TRY(get(asset));
        checksum = toolinstall::trimSpace(CV_TRY(get(asset + ".sha256")));
    } else {
        version = toolinstall::trimSpace(CV_TRY(get("/latest")));
        // This tool's checksum comes from a manifest for the version, under the platform's name,
        // while the other tool has a checksum file beside the program.
        checksum = json::parse(CV_TRY(get("/" + version + "/manifest.json")))["platforms"]["win32-x64"]["checksum"];
        program = CV_TRY(get("/" + version + "/win32-x64/claude.exe"));
    }
    // Compared before the file is written, so a download that was joined wrongly fails here and
    // leaves no program in the folder.
    if (base::sha256Hex(program) != checksum) return base::fail("Checksum verification failed");
    testing::writeFile(bin / (tool == "codex" ? "codex.exe" : "claude.exe"), program);
    std::string said;
    // Repeats the proxy setting in the output on purpose, so that the test can see whether the log
    // masks it.
    for (const auto& e : cmd.Env) {
        if (e.starts_with("HTTPS_PROXY=")) said += "using " + e + "\n";
    }
    return said + tool + " " + version + " installed\n";
}

// Runs the whole installer for both tools with the vendor's source failing and the mirror breaking
// the download once. The install must change to the mirror, resume there, and still end with the
// exact program, without the ticket's password showing up in the log or the progress.
TEST_F(MirrorFixture, InstallerFallsBackToTheMirrorAndTheScriptGetsTheWholeFile) {
    const std::string codexExe = "/codex/releases/rust-v0.46.0/codex-x86_64-pc-windows-msvc.exe";
    struct Case {
        std::string tool, officialSource, mirrorSource, program, version;
        std::vector<json> mirrorFaults;
        std::string range, validator;  // the resume the mirror must see: range and If-Range field
        std::string resumeNote;
    };
    // The first tool is cut at 1 MiB with its strong tag in place, so the resume carries the etag.
    // The second has a weak tag and stalls at 1572864 bytes, which is 1.5 times 1048576, so the
    // resume carries the date and the note says 1.5 MB.
    std::vector<Case> cases = {
        {"claude-code",
         "/install.ps1",
         "/claude-code-releases/bootstrap.ps1",
         kClaudeExe,
         "2.0.14 (Claude Code)",
         {{{"kind", "cut"}, {"after", 1048576}, {"times", 1}, {"path", kClaudeExe}}},
         "bytes=1048576-",
         "etag",
         "下载中断，正在从 1.0 MB 处续传（第 1 次）"},
        {"codex",
         "/codex/install.ps1",
         "/codex/install.ps1",
         codexExe,
         "codex-cli 0.46.0",
         {{{"kind", "weak_etag"}, {"path", codexExe}},
          {{"kind", "stall"}, {"after", 1572864}, {"times", 1}, {"path", codexExe}}},
         "bytes=1572864-",
         "last_modified",
         "下载中断，正在从 1.5 MB 处续传（第 1 次）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        sim_.control("DELETE", "/mirror/faults");
        sim_.control("DELETE", "/mirror/requests");
        // A new folder for each tool, so that no program or data from the earlier run can be found
        // by this one.
        testing::TempDir dir;
        const fs::path bin = dir / "工具" / "bin";
        fs::create_directories(bin);
        json info = fileInfo(c.program);

        // Guards both lists below, which are filled from callbacks that the installer makes.
        std::mutex mu;
        std::vector<toolinstall::Progress> progress;
        std::vector<std::string> passwords;  // of the tickets the installer was given
        toolinstall::Native n;
        n.Root = (dir / "数据" / "tool-install").string();
        n.Client = platform::HttpClientOptions{.extraCAFiles = {sim_.caFile()}, .proxyFromEnvironment = false};
        n.GOOS = "windows";
        n.MirrorBase = mirror();
        // The vendors' stand-in under another host name than the mirror's, as the client tells a
        // mirror source by its host.
        const std::string vendorByName = "https://localhost:" + vendors().substr(vendors().rfind(':') + 1);
        // The order is the order of attempts: the vendor first, then the mirror.
        n.Sources = toolinstall::SourceMap{{c.tool, {vendorByName + c.officialSource, mirror() + c.mirrorSource}}};
        n.Tune = quickTuning();
        // A fixed environment keeps the proxy settings of the machine running the test away from
        // the script, so a proxy in the command's environment comes from the installer.
        n.Environ = [] { return toolinstall::EnvList{"SystemRoot=C:\\Windows", "PATH=C:\\bin"}; };
        // The lookup sees only this folder, so the tool is not found until playScript has written
        // it. The path is captured by value in both functions, since they are kept and called
        // later.
        n.Env = [bin] {
            toolrun::Env env;
            env.LookPath = [bin](const std::string& name) -> base::Result<std::string> {
                fs::path p = bin / (name + ".exe");
                if (fs::exists(p)) return p.string();
                return base::fail("not found");
            };
            return env;
        };
        n.Ticket = [&](const base::Context&,
                       const std::string& tool) -> base::Result<std::optional<toolinstall::ProxyTicket>> {
            // The ticket is fetched before the lock is taken, so the request does not hold up the
            // other callbacks.
            auto t = ticket(tool);
            std::lock_guard lock(mu);
            passwords.push_back(t.Password);
            return t;
        };
        // Stands in for starting processes: PowerShell is played by playScript, and any other
        // program is taken for the installed tool and answers with its version.
        n.Run = [&](const base::Context& token, const toolinstall::Command& cmd,
                    const toolinstall::OutputSink& out) -> base::Status {
            if (!cmd.Path.ends_with("powershell.exe")) {
                out(c.version + "\n");  // the installed tool answering --version
                return {};
            }
            auto said = playScript(token, cmd, bin);
            if (!said) return base::fail(said.error());
            out(*said);  // one write: the log passes on only the last line of a burst of output
            return {};
        };

        // The vendor answers a notice page; the mirror breaks the program's download once.
        fault({{"server", "vendor"},
               {"kind", "html"},
               {"path", c.tool == "codex" ? "/codex/install.ps1" : "/claude-code-releases/bootstrap.ps1"}});
        // Set after the vendor's fault, and once only for the cut and the stall, so the resumed
        // request can finish.
        for (const auto& f : c.mirrorFaults) fault(f);
        auto outcome = n.Install(base::Context::background(), c.tool, "", [&](const toolinstall::Progress& p) {
            std::lock_guard lock(mu);
            progress.push_back(p);
        });
        ASSERT_TRUE(outcome.status) << outcome.status.error().text();
        EXPECT_EQ(outcome.result.Version, c.version);
        // Compares the program on disk with the mirror's own digest, which covers the relay, the
        // resume and the writing in one check.
        EXPECT_EQ(base::sha256Hex(testing::readFile(outcome.result.BinPath)), info["sha256"]);

        // Wants the whole message to be equal, so a progress text that merely contains the
        // expected words does not count.
        auto seen = [&](const std::string& message) {
            std::lock_guard lock(mu);
            return std::ranges::any_of(progress, [&](const toolinstall::Progress& p) { return p.Message == message; });
        };
        EXPECT_TRUE(seen("上一个安装源没有成功，改用下一个安装源重试…"));
        EXPECT_FALSE(seen("线路不稳，正在重试下载加速…"));  // the mirror's first attempt did it
        EXPECT_TRUE(seen(c.resumeNote));
        // The last line that playScript printed, for example "codex 0.46.0 installed", must have
        // reached the progress as it was.
        EXPECT_TRUE(seen(c.tool + " 0.46.0 installed") || seen(c.tool + " 2.0.14 installed"));

        // The resume carried the right validator to the mirror; the ticket reached neither the
        // log nor any progress record.
        bool resumed = false;
        // Path, range and validator must all match in one and the same request. The case's
        // validator names the field of the file's info, "etag" or "last_modified", that holds the
        // expected value.
        for (const auto& r : requests())
            resumed |= r["path"] == c.program && r["range"] == c.range && r["if_range"] == info[c.validator];
        EXPECT_TRUE(resumed);
        std::string log = testing::readFile(outcome.result.LogPath);
        // Compares two truth values: the masked proxy line must be in the log for claude-code and
        // must be absent for codex.
        EXPECT_EQ(log.find("using HTTPS_PROXY=***") != std::string::npos, c.tool == "claude-code") << log;
        ASSERT_EQ(passwords.size(), 1u);  // one ticket per run, valid for ten minutes
        // Inside a proxy address a slash in the password is written as %2F, so a search for the
        // plain password would miss that form. The part up to the first slash with its escape is
        // enough to find it.
        const std::string escaped = passwords[0].substr(0, passwords[0].find('/')) + "%2F";
        for (const auto& secret : {passwords[0], escaped}) {
            EXPECT_EQ(log.find(secret), std::string::npos) << log;
            for (const auto& p : progress) EXPECT_EQ(p.Message.find(secret), std::string::npos) << p.Message;
        }
    }
}

}  // namespace
}  // namespace corvalet::test
