// Tool discovery seen from outside: the devhost finds fake tools in a private home and on a
// private PATH (folders with Chinese names), and lists a running tool process by its program.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include "base/spawn_posix.h"
#include "support/devhost_process.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace corvalet::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// A native program is a copy of /bin/sleep, a real executable that can also be kept running by
// giving it a number of seconds; the other kind is a shell script that exits at once. The script
// needs its execute bit set by hand, while copy_file carries the mode over. copy_file throws when
// the target exists, so each native path can be made only once per home.
void makeProgram(const fs::path& path, bool native) {
    fs::create_directories(path.parent_path());
    if (native) {
        fs::copy_file("/bin/sleep", path);
    } else {
        writeFile(path, "#!/bin/sh\nexit 0\n");
        fs::permissions(path, fs::perms::owner_all);
    }
}

// Everything lies under tmp, so a ToolHome must be declared before the devhost that uses it and so
// outlive it. home() and pathDir() only compute paths; makeProgram creates the folders.
struct ToolHome {
    TempDir tmp;
    fs::path home() const { return tmp / "家目录"; }
    fs::path pathDir() const { return tmp / "工具 目录" / "bin"; }

    // The lines are loopback addresses, so no real host is contacted. PATH holds the one private
    // folder, and the variables in unsetEnv are dropped so that settings of the machine running
    // the test cannot change the result.
    DevhostProcess::Options devhost() const {
        return {.args = {"--lines", "https://127.0.0.1:1,https://127.0.0.1:2,https://127.0.0.1:3"},
                .env = {{"HOME", home().string()},
                        {"PATH", pathDir().string()},
                        {"XDG_CONFIG_HOME", (tmp / "config").string()},
                        {"XDG_DATA_HOME", (tmp / "share").string()}},
                .unsetEnv = {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "CODEX_INSTALL_DIR", "APPDATA", "LOCALAPPDATA",
                             "XDG_RUNTIME_DIR"}};
    }
};

TEST(ToolsBlackBox, GetToolStatesReturnsTheDetectedTools) {
    ToolHome t;
    fs::path claude = t.home() / ".local" / "bin" / "claude";
    fs::path codex = t.pathDir() / "codex";
    makeProgram(claude, false);
    makeProgram(codex, true);
    makeProgram(t.home() / ".local" / "bin" / "codex", true);  // the PATH comes first
    DevhostProcess host(t.devhost());

    auto answer = host.call("GetToolStates");
    ASSERT_TRUE(answer.resolved()) << answer.body.dump();
    // The versions are read from the programs themselves: a launcher script is no native program,
    // and this native one does not answer "--version" as the tool would.
    EXPECT_EQ(answer.result(), json::parse(R"([
        {"tool":"claude-code","name":"Claude Code","kind":"cli","state":"unknown","installed_version":"",
         "bin_path":)" + json(claude.string()).dump() +
                                           R"(,"latest_version":"","size":0,"price":0,
         "free_for_subscriber":false,"source":"path",
         "update_error":"当前不是原生可执行文件，请使用原安装方式管理或接管为原生版本"},
        {"tool":"codex","name":"Codex","kind":"cli","state":"unknown","installed_version":"",
         "bin_path":)" + json(codex.string()).dump() +
                                           R"(,"latest_version":"","size":0,"price":0,
         "free_for_subscriber":false,"source":"path","update_error":"工具未返回有效版本号"}])"));

    // Unlike codex, claude was made in one place only, so removing it leaves nothing to fall back
    // on. Index 0 is claude-code, as the full comparison above has fixed.
    fs::remove(claude);
    auto after = host.call("GetToolStates");
    ASSERT_TRUE(after.resolved());
    EXPECT_EQ(after.result()[0]["state"], "not_installed") << "each call looks again";
    EXPECT_FALSE(after.result()[0].contains("source"));
}

TEST(ToolsBlackBox, DetectRunningCliProcessesFindsTheRunningTool) {
    ToolHome t;
    fs::path codex = t.pathDir() / "codex";
    makeProgram(codex, true);
    // Same file name and same bytes, but outside the home and the PATH: a match by process name
    // alone would list two processes.
    fs::path elsewhere = t.tmp / "别处" / "codex";
    makeProgram(elsewhere, true);
    DevhostProcess host(t.devhost());

    // posix_spawn returns an error number instead of setting the pid, so a failure is turned into
    // -1 for the checks below. The argument 60 keeps the copied sleep alive well beyond the call.
    auto spawn = [](const fs::path& program) {
        base::SpawnVectors command({program.string(), "60"});
        pid_t pid = -1;
        if (::posix_spawn(&pid, command.program(), nullptr, nullptr, command.argv(), command.envp()) != 0)
            return pid_t(-1);
        return pid;
    };
    pid_t running = spawn(codex);
    pid_t other = spawn(elsewhere);
    ASSERT_GT(running, 0);
    ASSERT_GT(other, 0);

    auto answer = host.call("DetectRunningCliProcesses", {"codex"});
    // Both children are killed and reaped before the answer is checked, because a failing ASSERT
    // leaves the test at once and would leave them behind.
    for (pid_t pid : {running, other}) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(answer.resolved()) << answer.body.dump();
    EXPECT_EQ(answer.result(), json::array({{{"pid", running}, {"name", "codex"}, {"path", codex.string()}}}));
    // A supported tool that is not running gives an empty list, whereas the unsupported name
    // "codex-cli" below gives an error.
    EXPECT_EQ(host.call("DetectRunningCliProcesses", {"claude-code"}).body, json({{"result", json::array()}}));
    EXPECT_EQ(host.call("DetectRunningCliProcesses", {"codex-cli"}).body,
              json({{"error", "暂只支持 Claude Code 和 Codex"}}));
}

TEST(ToolsBlackBox, CheckToolUpdatesAsksTheVendorsStandIn) {
    ToolHome t;
    SimProcess sim;
    auto options = t.devhost();
    // These arguments replace the unreachable lines of ToolHome with the sim's three, and the CA
    // file lets the devhost verify them. No program is made in this home, so latest versions must
    // be reported without an installed tool.
    options.args = {"--lines", sim.lines()[0] + "," + sim.lines()[1] + "," + sim.lines()[2], "--ca-file", sim.caFile()};
    options.env["CORVALET_DEVHOST_VENDOR_BASE"] = sim.firstLine()["vendors"];
    DevhostProcess host(options);

    // Signed out, so the versions can only come from the vendors' endpoints.
    auto checked = host.call("CheckToolUpdates", {true});
    ASSERT_TRUE(checked.resolved()) << checked.body.dump();
    ASSERT_EQ(checked.result().size(), 2u);
    EXPECT_EQ(checked.result()[0]["latest_version"], "2.0.14");
    EXPECT_EQ(checked.result()[1]["latest_version"], "0.46.0");
    std::vector<std::string> asked;
    const json log = sim.control("GET", "/mirror/requests");
    for (const auto& r : log["requests"]) {
        if (r["server"] == "vendor" && r["status"] == 200) asked.push_back(r["path"]);
    }
    // The order in which the two requests arrive is not part of the check, so the paths are sorted
    // before the comparison.
    std::ranges::sort(asked);
    EXPECT_EQ(asked, (std::vector<std::string>{"/claude-code-releases/latest", "/codex/channels/latest"}));

    // The vendors unreachable and nobody signed in: the check fails with its text.
    sim.control("POST", "/mirror/faults", {{"server", "vendor"}, {"kind", "status"}, {"status", 503}});
    // The versions were found a moment ago, yet latest_version must now be empty: an earlier
    // answer may not hide the failure. The call itself still resolves, and each tool carries its
    // own error text.
    auto failed = host.call("CheckToolUpdates", {true});
    ASSERT_TRUE(failed.resolved());
    for (const auto& tool : failed.result()) {
        EXPECT_EQ(tool["latest_version"], "");
        EXPECT_EQ(tool["update_error"], "无法检查最新版本，请检查网络或登录后重试");
    }
}

}  // namespace
}  // namespace corvalet::testing
