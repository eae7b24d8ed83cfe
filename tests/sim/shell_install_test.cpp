// The installer on Linux end to end: the real runner starts bash on the stand-in service's shell
// install scripts, which download with curl from the vendors' stand-in or, through the client's
// relay, from the mirror; then the client's own check of what landed in a home folder with a
// Chinese name.

#include <dirent.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "mirror_fixture.h"
#include "toolinstall/manager.h"
#include "toolinstall/native.h"
#include "toolrun/exe_path.h"

namespace corvalet::test {
namespace {

namespace fs = std::filesystem;
using toolinstall::Progress;

const std::string kClaudeLinux = "/claude-code-releases/2.0.14/linux-x64/claude";
const std::string kCodexLinux = "/codex/releases/rust-v0.46.0/codex-x86_64-unknown-linux-musl";

// One process as /proc tells it.
struct ProcInfo {
    int pid = 0;
    char state = '?';
    // The session id equals the pid of the process that leads the session, which is what lets the
    // cancel test go from a curl process to the bash above it.
    int session = 0;
    std::string name;
};

// Takes a snapshot of the process table. A process may end between the directory read and the
// opening of its stat file; getline then fails and the entry is skipped. If /proc can't be opened
// the list is empty.
std::vector<ProcInfo> processes() {
    std::vector<ProcInfo> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        // atoi gives 0 for entries such as "self" or "meminfo", so the check below keeps just the
        // numbered process folders.
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        // The name sits in parentheses and may itself hold spaces or parentheses, so it runs from
        // the first '(' to the last ')'. For "42 (a) b) S 1 42 42" the name is "a) b"; splitting
        // on spaces would shift the fields after it.
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        ProcInfo p{.pid = pid, .name = line.substr(open + 1, close - open - 1)};
        // Skipping two characters steps over the parenthesis and the space behind it, so the
        // stream starts at the state letter. Parent and process group are read just to get to the
        // session.
        std::istringstream rest(line.substr(close + 2));
        int ppid = 0, pgrp = 0;
        rest >> p.state >> ppid >> pgrp >> p.session;
        out.push_back(p);
    }
    ::closedir(d);
    return out;
}

// The arguments come separated by NUL bytes, which std::string keeps, so find() still searches
// across all of them. A process that has already gone gives an empty string.
std::string cmdline(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ShellInstall : MirrorFixture {
    testing::TempDir dir;
    // Built from dir, so it has to stay declared after it.
    fs::path home = dir / "家目录";
    // Environ reads this each time it is called, so a test can change it between two installs
    // without building n again.
    std::string pathValue = "/usr/local/bin:/usr/bin:/bin";
    // Guards progress, tickets and passwords, which the callbacks write. The tests read tickets
    // and passwords without it once install has returned.
    std::mutex mu;
    std::vector<Progress> progress;
    int tickets = 0;
    std::vector<std::string> passwords;
    toolinstall::Native n;

    // The vendors' stand-in under another host name than the mirror's, as the client tells a
    // mirror source by its host.
    std::string vendorByName() const { return "https://localhost:" + vendors().substr(vendors().rfind(':') + 1); }

    void SetUp() override {
        fs::create_directories(home);
        // Only the path is set; the folder isn't created here, which is why rootEntries accepts a
        // missing root.
        n.Root = (dir / "数据" / "tool-install").string();
        n.Client = platform::HttpClientOptions{.extraCAFiles = {sim_.caFile()}, .proxyFromEnvironment = false};
        n.GOOS = "linux";
        n.MirrorBase = mirror();
        // The order matters: the vendor comes first and the mirror second. The tests take element
        // 0 as the official source and expect the final error texts to list localhost before
        // 127.0.0.1.
        n.Sources = toolinstall::SourceMap{
            {"claude-code", {vendorByName() + "/install.sh", mirror() + "/claude-code-releases/bootstrap.sh"}},
            {"codex", {vendorByName() + "/codex/install.sh", mirror() + "/codex/install.sh"}}};
        // A one-second stall limit and a flat 20 ms pause, whatever the attempt number, keep the
        // tests with broken downloads short.
        n.Tune = {.Stall = std::chrono::seconds(1),
                  .Backoff = [](int) -> toolinstall::RelayTuning::Duration { return 20ms; }};
        // The client's own environment: the script's curl trusts the sim's authority the way a
        // user's curl trusts the system's, and reaches loopback without a proxy.
        n.Environ = [this] {
            return toolinstall::EnvList{"HOME=" + home.string(),
                                        "PATH=" + pathValue,
                                        "SHELL=/bin/bash",
                                        "LANG=C.UTF-8",
                                        "CURL_CA_BUNDLE=" + sim_.caFile(),
                                        "NO_PROXY=127.0.0.1,localhost",
                                        "OPENAI_API_KEY=sk-user-secret"};
        };
        // Home has to be the same folder as HOME in Environ: the script installs under the one,
        // and the client looks for the program under the other.
        n.Env = [this] {
            toolrun::Env env;
            env.Home = home.string();
            return env;
        };
        n.Ticket = [this](const base::Context&,
                          const std::string& tool) -> base::Result<std::optional<toolinstall::ProxyTicket>> {
            // The ticket is fetched before the lock is taken, so mu covers just the bookkeeping.
            // The count lets a test show that no ticket was needed, and the passwords are kept to
            // search the logs for them.
            auto t = ticket(tool);
            std::lock_guard lock(mu);
            ++tickets;
            passwords.push_back(t.Password);
            return t;
        };
    }

    toolinstall::ProgressFn recorder() {
        return [this](const Progress& p) {
            std::lock_guard lock(mu);
            progress.push_back(p);
        };
    }

    toolinstall::InstallOutcome install(const std::string& tool, const std::string& version = "") {
        return n.Install(base::Context::background(), tool, version, recorder());
    }

    // Compares whole messages, not parts of them, and looks through everything recorded since the
    // test began, earlier installs included.
    bool saw(const std::string& message) {
        std::lock_guard lock(mu);
        return std::ranges::any_of(progress, [&](const Progress& p) { return p.Message == message; });
    }

    std::vector<std::string> rootEntries() const {
        std::vector<std::string> out;
        if (!fs::exists(n.Root)) return out;
        for (const auto& e : fs::directory_iterator(n.Root)) out.push_back(e.path().filename().string());
        return out;
    }

    // A script on both the mirror and the vendors' stand-in.
    void serveScript(const std::string& path, const std::string& body) {
        sim_.control("POST", "/mirror/files",
                     {{"path", path}, {"body", body}, {"content_type", "text/plain; charset=utf-8"}});
    }
    // Calls ticket() directly and not through n.Ticket, so tickets and passwords don't change. The
    // status isn't checked; a refusal would come back as the text, so the caller has to look at
    // what it got.
    std::string mirrorFile(const std::string& tool, const std::string& path) {
        return send({.url = mirrorURL(ticket(tool), path)}).body;
    }
};

// Both installs share one home folder and one root, so the second case runs with the first one's
// program and log still in place.
TEST_F(ShellInstall, BothToolsFromTheVendorsScripts) {
    struct Case {
        std::string tool, requested;
        std::string program;  // where it lands, under the home folder
        std::string version;  // the verified version line
        bool localBinOnPath;  // whether the client's PATH already has ~/.local/bin
        std::string release;  // the release file the script downloaded
        std::string scriptSaid;
    };
    std::vector<Case> cases = {
        {"claude-code", "", ".local/bin/claude", "2.0.14 (Claude Code)", false, kClaudeLinux,
         "Claude Code 2.0.14 successfully installed"},
        {"codex", "0.46.0", ".local/bin/codex", "codex-cli 0.46.0", true, kCodexLinux, "Codex 0.46.0 installed to"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        // The codex case writes the folder with a trailing slash, "…/.local/bin/", and still
        // expects no PATH advice, so the client has to treat it as the same folder as
        // "…/.local/bin".
        pathValue = c.localBinOnPath ? "/usr/bin:" + (home / ".local" / "bin").string() + "/:/bin"
                                     : "/usr/local/bin:/usr/bin:/bin";
        // Logs of earlier cases stay in the root, so the check is on growth: 0 entries become 1
        // for the first tool, then 1 becomes 2 for the second.
        const auto before = rootEntries().size();
        auto out = install(c.tool, c.requested);
        ASSERT_TRUE(out.status) << out.status.error().text();
        EXPECT_EQ(out.result.Version, c.version);
        EXPECT_EQ(out.result.BinPath, (home / c.program).string());
        EXPECT_TRUE(toolrun::IsNativeExecutable(out.result.BinPath));
        // canonical follows links, so the hash is taken of the real file even if the script left a
        // link at BinPath.
        EXPECT_EQ(base::sha256Hex(testing::readFile(fs::canonical(out.result.BinPath))), fileInfo(c.release)["sha256"]);

        // Only the vendor was asked; the job folder is gone, one more log is left.
        EXPECT_EQ(tickets, 0);
        for (const auto& r : requests()) EXPECT_NE(r["server"], "mirror") << r.dump();
        EXPECT_EQ(rootEntries().size(), before + 1);
        for (const auto& e : rootEntries()) EXPECT_FALSE(e.starts_with("job-")) << e;
        std::string log = testing::readFile(out.result.LogPath);
        EXPECT_NE(log.find("Official installer source: " + n.Sources->at(c.tool)[0]), std::string::npos) << log;
        EXPECT_NE(log.find(c.scriptSaid), std::string::npos) << log;
        EXPECT_TRUE(saw("正在运行官方安装程序并下载工具，首次安装可能需要几分钟…"));

        // ~/.local/bin off the PATH: the result says so, with the line for bash's start-up file.
        if (c.localBinOnPath) {
            EXPECT_EQ(out.result.PathLine, "");
            EXPECT_EQ(out.result.PathNote, "");
        } else {
            // $HOME and $PATH stay unexpanded in the expected line, as the shell must expand them
            // when it reads its start-up file.
            EXPECT_EQ(out.result.PathLine, "export PATH=\"$HOME/.local/bin:$PATH\"");
            EXPECT_EQ(out.result.PathNote,
                      "claude 安装在 ~/.local/bin，这个文件夹不在 PATH 中，新打开的终端里还找不到 claude。"
                      "请把下面这一行加入 ~/.bashrc，然后重新打开终端：");
        }
        // The loop over requests() judges each logged entry, so the next case begins with an empty
        // log.
        sim_.control("DELETE", "/mirror/requests");
    }
}

// The vendor's page is refused, the client moves on to the mirror, and the relay has to carry on a
// broken download where it stopped. The hash of the installed file shows that the two parts were
// joined without a gap or overlap.
TEST_F(ShellInstall, OfficialScriptRefusedThenTheMirrorResumesTheProgram) {
    struct Case {
        std::string tool, script, release;
        std::vector<json> mirrorFaults;
        std::string range, validator, resumeNote;
    };
    // The byte counts give both the range and the note: 1048576 is 1 MiB, shown as "1.0 MB", and
    // 1572864 is one and a half times that, "1.5 MB". A weak tag can't be used in If-Range, so the
    // codex case has to resume with the date. Its weak_etag fault has no "times", so it still
    // holds for the resumed request.
    std::vector<Case> cases = {
        {"claude-code",
         "/claude-code-releases/bootstrap.sh",
         kClaudeLinux,
         {{{"kind", "cut"}, {"after", 1048576}, {"times", 1}, {"path", kClaudeLinux}}},
         "bytes=1048576-",
         "etag",
         "下载中断，正在从 1.0 MB 处续传（第 1 次）"},
        {"codex",
         "/codex/install.sh",
         kCodexLinux,
         {{{"kind", "weak_etag"}, {"path", kCodexLinux}},
          {{"kind", "stall"}, {"after", 1572864}, {"times", 1}, {"path", kCodexLinux}}},
         "bytes=1572864-",
         "last_modified",
         "下载中断，正在从 1.5 MB 处续传（第 1 次）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        // Faults set without "times" outlast a case, so they are cleared before the next one sets
        // its own.
        sim_.control("DELETE", "/mirror/faults");
        sim_.control("DELETE", "/mirror/requests");
        // The check further down expects exactly one password per case. No install is running
        // here, so the lock isn't needed.
        passwords.clear();
        json info = fileInfo(c.release);
        // The vendor answers a regional notice page; the mirror breaks the program's download once.
        fault({{"server", "vendor"}, {"kind", "html"}, {"path", c.script}});
        for (const auto& f : c.mirrorFaults) fault(f);

        auto out = install(c.tool);
        ASSERT_TRUE(out.status) << out.status.error().text() << "\n" << testing::readFile(out.result.LogPath);
        EXPECT_EQ(base::sha256Hex(testing::readFile(fs::canonical(out.result.BinPath))), info["sha256"]);
        EXPECT_TRUE(saw("上一个安装源没有成功，改用下一个安装源重试…"));
        EXPECT_TRUE(saw(c.resumeNote));
        bool resumed = false;
        // Path, range and validator must match in one and the same request; three requests that
        // each match one of them don't count.
        for (const auto& r : requests())
            resumed |= r["path"] == c.release && r["range"] == c.range && r["if_range"] == info[c.validator];
        EXPECT_TRUE(resumed);

        std::string log = testing::readFile(out.result.LogPath);
        EXPECT_NE(
            log.find(
                "Source unavailable: localhost: 官方地址返回的内容不是 Shell 安装脚本（可能是网络或地区提示页面）"),
            std::string::npos)
            << log;
        EXPECT_NE(log.find("Local relay enabled for "), std::string::npos);
        // Compares two booleans, so it checks both ways: the proxy line must be in the log for
        // claude-code and must be absent for codex.
        EXPECT_EQ(log.find("Install proxy enabled for dl.corvalet.com:9443") != std::string::npos,
                  c.tool == "claude-code");
        // One ticket has to last for the whole install, the resumed download included.
        ASSERT_EQ(passwords.size(), 1u);
        // The password can appear as it is or percent-encoded inside a proxy URL. The second form
        // is built from the part up to the first slash: "ab/cd" gives "ab%2F", which is enough to
        // find the encoded text.
        const std::string escaped = passwords[0].substr(0, passwords[0].find('/')) + "%2F";
        for (const auto& secret : {passwords[0], escaped}) {
            EXPECT_EQ(log.find(secret), std::string::npos) << log;
            std::lock_guard lock(mu);
            for (const auto& p : progress) EXPECT_EQ(p.Message.find(secret), std::string::npos) << p.Message;
        }
    }
}

TEST_F(ShellInstall, RunsThatDoNotLeaveTheRequestedProgramFail) {
    const std::string script = "/claude-code-releases/bootstrap.sh";
    // Fetched before the cases replace the script, both as the base for the altered version and to
    // put it back at the end.
    const std::string original = mirrorFile("claude-code", script);
    ASSERT_TRUE(original.starts_with("#!/bin/bash")) << original;
    std::string otherVersion = original;
    const std::string versionLine = "printf '%s (Claude Code)\\n' \"$version\"";
    ASSERT_NE(otherVersion.find(versionLine), std::string::npos);
    // The version is now fixed at 2.0.15 whatever the script fetched, so a request for 2.0.14 must
    // end in the mismatch error.
    otherVersion.replace(otherVersion.find(versionLine), versionLine.size(), "printf '2.0.15 (Claude Code)\\n'");
    const std::string launcher = home.string() + "/.local/bin/claude";

    struct Case {
        std::string name, body, requested;
        std::vector<json> faults;
        std::string error;  // the start of the final text
    };
    std::vector<Case> cases = {
        {"installs nothing",
         "#!/bin/bash\necho 'Nothing to do'\n",
         "",
         {},
         "官方安装程序已结束，但未检测到工具。请查看日志，确认安装目录和网络后重试\n安装日志："},
        {"a launcher script in place of the program",
         "#!/bin/bash\nmkdir -p \"$HOME/.local/bin\"\nprintf '#!/bin/sh\\necho 2.0.14\\n' > "
         "\"$HOME/.local/bin/claude\"\nchmod +x \"$HOME/.local/bin/claude\"\n",
         "",
         {},
         "检测到的程序不是原生可执行文件，请确认官方安装是否完成：" + launcher + "\n安装日志："},
        {"another version than the one asked for",
         otherVersion,
         "2.0.14",
         {},
         "安装后的版本 2.0.15 与指定版本 2.0.14 不一致\n安装日志："},
        {"the script fails on both sources",
         "#!/bin/bash\nGCS_BUCKET=\"" + toolinstall::relayToolFor("claude-code")->officialBase +
             "\"\necho 'Installation failed' >&2\nexit 3\n",
         "",
         {},
         "官方安装程序未成功（localhost: exit status 3; 127.0.0.1: exit status 3; 127.0.0.1（第 2 次）: exit status "
         "3）\n"},
        {"notice pages are never run",
         original,
         "",
         {{{"server", "vendor"}, {"kind", "html"}}, {{"server", "mirror"}, {"kind", "html"}}},
         "无法获取官方安装程序，请检查网络或代理后重试（localhost: 官方地址返回的内容不是 Shell "
         "安装脚本（可能是网络或地区提示页面）; "
         "127.0.0.1: 官方地址返回的内容不是 Shell 安装脚本（可能是网络或地区提示页面）; 127.0.0.1（第 2 次）: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A program left by an earlier case, such as the launcher script, would be found by the
        // next one and change its error. The folder is made again because HOME must exist for the
        // script.
        fs::remove_all(home);
        fs::create_directories(home);
        sim_.control("DELETE", "/mirror/faults");
        for (const auto& f : c.faults) fault(f);
        serveScript(script, c.body);
        auto out = install("claude-code", c.requested);
        ASSERT_FALSE(out.status);
        // Start and end are checked separately, since the log's path differs on each run and the
        // last case's text goes on after the expected start.
        EXPECT_TRUE(out.status.error().text().starts_with(c.error)) << out.status.error().text();
        EXPECT_TRUE(out.status.error().text().ends_with("安装日志：" + out.result.LogPath))
            << out.status.error().text();
        for (const auto& e : rootEntries()) EXPECT_FALSE(e.starts_with("job-")) << e;
    }
    sim_.control("DELETE", "/mirror/faults");
    serveScript(script, original);
}

// The processes of the session the script's bash leads, still alive (zombies have ended).
std::vector<ProcInfo> aliveIn(int session) {
    std::vector<ProcInfo> out;
    // Children inherit the session and keep it when their parent dies, so a curl orphaned by the
    // end of bash is still counted.
    for (const auto& p : processes()) {
        if (p.session == session && p.state != 'Z') out.push_back(p);
    }
    return out;
}

// The install runs in a thread of its own while this one watches /proc for the script's curl, then
// cancels or lets the time limit pass. The hang fault has no "times", so it serves both cases.
TEST_F(ShellInstall, CancelAndDeadlineStopTheScriptWithEverythingItStarted) {
    // The program's download never gets an answer, so the script's curl waits in it.
    fault({{"server", "vendor"}, {"kind", "hang"}, {"path", kClaudeLinux}});
    struct Case {
        std::string name;
        bool cancel;  // else the run's time limit ends it
        std::string text;
        std::string phase;
    };
    std::vector<Case> cases = {
        {"cancelled by the user", true, "安装已取消；已完成的安装步骤会保留，可刷新检测或重试", "cancelled"},
        {"past the deadline", false, "安装超时，已停止安装进程。请检查网络后重试", "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        toolinstall::Manager m;
        // Passing on the manager's token is what lets Cancel and RunLimit reach the running
        // install.
        m.Run = [this](const base::Context& token, const std::string& tool, const std::string& version,
                       const toolinstall::ProgressFn& p) { return n.Install(token, tool, version, p); };
        std::vector<Progress> published;
        std::mutex publishedMu;
        m.Emit = [&](const Progress& p) {
            std::lock_guard lock(publishedMu);
            published.push_back(p);
        };
        // The limit must leave time for bash and curl to start and be seen below, or the deadline
        // case would end before there is a session to check.
        if (!c.cancel) m.RunLimit = std::chrono::seconds(4);

        base::Status result;
        std::thread run([&] { result = m.Install(base::Context::background(), "claude-code", ""); });
        // The script's bash leads a session of its own; wait until its curl is in it.
        int session = 0;
        // Up to 300 rounds with 20 ms pauses give about six seconds plus the time for the scans;
        // the loop ends as soon as a session is found.
        for (int i = 0; i < 300 && session == 0; ++i) {
            for (const auto& p : processes()) {
                if (p.name != "curl" || p.session == 0) continue;
                // The session id is also the leader's pid, so this reads the command line of the
                // bash above curl. Asking for this test's root and the script name rules out other
                // curl processes on the machine.
                std::string leader = cmdline(p.session);
                if (leader.find(n.Root) != std::string::npos &&
                    leader.find("official-installer.sh") != std::string::npos)
                    session = p.session;
            }
            if (session == 0) std::this_thread::sleep_for(20ms);
        }
        ASSERT_NE(session, 0) << "the script's curl never ran";
        // Shows that there was something to stop; without it the check for an empty session at the
        // end would prove little.
        EXPECT_GE(aliveIn(session).size(), 2u);  // bash and curl
        if (c.cancel) EXPECT_TRUE(m.Cancel("claude-code"));
        // The thread writes result, and the manager's events go to published, so both are read
        // only after the join.
        run.join();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), c.text);
        EXPECT_EQ(published.back().Phase, c.phase);
        // Checked without any waiting: the processes have to be gone by the time Install returns,
        // not some time later.
        EXPECT_TRUE(aliveIn(session).empty());
        std::vector<std::string> jobs;
        for (const auto& e : rootEntries()) {
            if (e.starts_with("job-")) jobs.push_back(e);
        }
        EXPECT_TRUE(jobs.empty());
        // The download never finished, so nothing may stand under the program's final name, not
        // even a partial file.
        EXPECT_FALSE(fs::exists(home / ".local" / "bin" / "claude"));
    }
}

}  // namespace
}  // namespace corvalet::test
