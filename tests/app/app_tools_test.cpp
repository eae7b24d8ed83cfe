// The tool shelf's methods through the binding table, with its replaceable environment and
// process list.

#include <gtest/gtest.h>

#include "app/tool_shelf.h"
#include "base/path_text.h"
#include "support/temp_dir.h"
#include "toolrun/fake_tools.h"
#include "toolrun/tool.h"

namespace corvalet::app {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Each test calls the shelf by method name with JSON arguments, as the page does. The replaced
// functions read the fields below at each call, so a test can change procs or listError midway.
// Members are destroyed in reverse order: the table goes before the shelf bound to it, the
// directory last.
class AppTools : public ::testing::Test {
protected:
    void SetUp() override {
        FeatureContext ctx;
        ctx.settings = defaultSettings();
        ctx.settings.lineURLs = {"https://127.0.0.1:1", "https://127.0.0.1:2", "https://127.0.0.1:3"};
        ctx.settings.dataDir = tmp / "data";
        ctx.window = std::make_shared<WindowSlot>();
        // Signed out: no account service to ask for tickets or the site's versions.
        shelf = std::make_unique<ToolShelf>(ctx, nullptr);
        // Home points into the temp directory, so "not_installed" does not depend on what the user
        // running the tests has in the real home.
        shelf->Env = [this] { return toolrun::Env{.Home = base::pathToUtf8(home())}; };
        shelf->ListProcesses = [this]() -> base::Result<std::vector<toolrun::Proc>> {
            ++listed;
            if (!listError.empty()) return base::fail(listError);
            return procs;
        };
        // Tests assign InstallRun and Latest after this, so the bound methods must look those
        // members up at call time; copies taken by bind would miss the replacements.
        shelf->bind(table);
    }
    fs::path home() const { return tmp.path() / base::pathFromUtf8("家 目录"); }
    // A native program of this platform at ~/.local/bin, where a native install puts the tool.
    std::string installNative(const std::string& windowsName) {
        return toolrun::testsupport::makeFakeNative(
            home() / ".local" / "bin" / base::pathFromUtf8(toolrun::styledName(windowsName, toolrun::kHostStyle)));
    }
    // A braced list of plain values becomes a JSON array: {"codex"} is one argument, {"codex", ""}
    // two. The answer is an object with "result" or "error", or an empty one when a method
    // succeeds without a value.
    json call(const std::string& method, json args = json::array()) { return table.call(method, args).toJson(); }

    testing::TempDir tmp;
    std::unique_ptr<ToolShelf> shelf;
    BindingTable table;
    std::vector<toolrun::Proc> procs;
    std::string listError;
    int listed = 0;
};

TEST_F(AppTools, GetToolStatesShowsWhatIsInstalled) {
    auto none = call("GetToolStates");
    // The whole answer is compared, so source and update_error must be absent here. The order
    // counts too: Claude Code is at 0 and Codex at 1, as the other tests expect.
    EXPECT_EQ(none, json::parse(R"({"result":[
        {"tool":"claude-code","name":"Claude Code","kind":"cli","state":"not_installed","installed_version":"","bin_path":"",
         "latest_version":"","size":0,"price":0,"free_for_subscriber":false},
        {"tool":"codex","name":"Codex","kind":"cli","state":"not_installed","installed_version":"","bin_path":"",
         "latest_version":"","size":0,"price":0,"free_for_subscriber":false}]})"));

    std::string codex = installNative("codex.exe");
    auto found = call("GetToolStates")["result"];
    EXPECT_EQ(found[0]["state"], "not_installed");
    // The program was found, so bin_path and source are filled, but its version could not be read;
    // update_error says why.
    EXPECT_EQ(found[1]["state"], "unknown");
    EXPECT_EQ(found[1]["bin_path"], codex);
    EXPECT_EQ(found[1]["source"], "path");
    // The version is read from the program itself. The Linux stand-in runs and prints nothing;
    // the Windows one only looks like a program to the detection and cannot be started.
#ifdef _WIN32
    EXPECT_EQ(found[1]["update_error"], "无法读取已安装版本，请重新检查");
#else
    EXPECT_EQ(found[1]["update_error"], "工具未返回有效版本号");
#endif
    EXPECT_EQ(found[1]["installed_version"], "");
}

TEST_F(AppTools, InstallToolChecksTheToolAndItsProcessesFirst) {
    int runs = 0;
    shelf->InstallRun = [&](const base::Context&, const std::string&, const std::string&,
                            const toolinstall::ProgressFn&) {
        ++runs;
        return toolinstall::InstallOutcome{};
    };
    EXPECT_EQ(call("InstallTool", {"codex-cli", ""}), json({{"error", "暂只支持 Claude Code 和 Codex"}}));
    std::string codex = installNative("codex.exe");
    procs = {{7, toolrun::styledName("codex.exe", toolrun::kHostStyle), codex}};
    EXPECT_EQ(call("InstallTool", {"codex", ""}), json({{"error", "该工具正在运行，请先退出所有会话后再安装或更新"}}));
    // procs still holds the running program, but the replaced function fails before returning it.
    // Not knowing is also a refusal, and the raw text gives way to the shelf's own message.
    listError = "无法读取进程列表：5";
    EXPECT_EQ(call("InstallTool", {"codex", ""}),
              json({{"error", "无法确认工具运行状态，已停止安装或更新，请稍后重试"}}));
    // All three refusals came before the installer, and none left progress behind.
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(call("GetToolInstallProgress"), json({{"result", {{"tool", ""}, {"phase", ""}, {"message", ""}}}}));
}

TEST_F(AppTools, AVerifiedInstallFillsTheVersionTheProgramDoesNotTell) {
    std::string codex = installNative("codex.exe");
    shelf->InstallRun = [&](const base::Context&, const std::string& tool, const std::string& version,
                            const toolinstall::ProgressFn&) {
        EXPECT_EQ(tool, "codex");
        EXPECT_EQ(version, "0.46.0");
        return toolinstall::InstallOutcome{{.Version = "codex-cli 0.46.0", .BinPath = codex, .LogPath = "/l.log"}, {}};
    };
    EXPECT_EQ(call("InstallTool", {"codex", "0.46.0"}), json::object());
    auto progress = call("GetToolInstallProgress")["result"];
    EXPECT_EQ(progress["phase"], "done");
    EXPECT_EQ(progress["installed_version"], "codex-cli 0.46.0");
    auto states = call("GetToolStates")["result"];
    // The fake program gives no version, so this text comes from the install's outcome, whose
    // BinPath is the file detection finds.
    EXPECT_EQ(states[1]["installed_version"], "codex-cli 0.46.0");
    // Cancelling after the end succeeds and clears the finished progress: phase goes from "done"
    // to empty. InstallTool refuses this id, yet here it gives no error.
    EXPECT_EQ(call("CancelToolInstall", {"codex-cli"}), json::object());
    EXPECT_EQ(call("GetToolInstallProgress")["result"]["phase"], "");
}

TEST_F(AppTools, OnLinuxTheOfficialInstallerTriesTheShelfsSources) {
#ifndef _WIN32
    // The vendor's script cannot be fetched (a closed port) and the mirror needs a ticket, which a
    // signed-out client cannot get: the real installer tried both, in this order.
    shelf->MirrorBase = "https://127.0.0.2:1";
    // The list's order is the order of the attempts. The second entry lies under MirrorBase, and
    // its failure is about signing in, not about the connection.
    shelf->InstallSources = toolinstall::SourceMap{
        {"claude-code", {"https://127.0.0.1:1/install.sh", "https://127.0.0.2:1/claude-code-releases/bootstrap.sh"}}};
    auto answer = call("InstallTool", {"claude-code", ""});
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    std::string text = answer["error"];
    EXPECT_TRUE(text.starts_with("无法获取官方安装程序，请检查网络或代理后重试（127.0.0.1: ")) << text;
    EXPECT_NE(text.find("; 127.0.0.2: 下载加速需要登录 Corvalet（尚未登录））\n安装日志："), std::string::npos) << text;
    auto progress = call("GetToolInstallProgress")["result"];
    EXPECT_EQ(progress["phase"], "error");
    EXPECT_TRUE(fs::exists(base::pathFromUtf8(progress["log_path"].get<std::string>())));
#endif
}

TEST_F(AppTools, CheckToolUpdatesAsksForTheLatestVersions) {
    int asked = 0;
    shelf->Latest = [&](const base::Context&, const std::string& tool) -> base::Result<std::string> {
        ++asked;
        if (tool == "codex") return std::string("0.46.0");
        return base::fail("offline");
    };
    auto list = call("CheckToolUpdates", {false})["result"];
    EXPECT_EQ(list[1]["latest_version"], "0.46.0");
    EXPECT_EQ(list[0]["update_error"], "无法检查最新版本，请检查网络或登录后重试");
    // Two tools are asked about once each over both calls. The failure for Claude Code is
    // remembered like the version of Codex; otherwise asked would reach three.
    call("CheckToolUpdates", {false});
    EXPECT_EQ(asked, 2);  // the answers are cached
    EXPECT_EQ(call("GetToolStates")["result"][1]["latest_version"], "0.46.0");
}

TEST_F(AppTools, DetectRunningCliProcessesListsTheDetectedProgram) {
    std::string codexName = toolrun::styledName("codex.exe", toolrun::kHostStyle);
    EXPECT_EQ(call("DetectRunningCliProcesses", {"codex"}), json({{"result", json::array()}}));
    EXPECT_EQ(listed, 0) << "a tool that is not installed has nothing to list";

    std::string codex = installNative("codex.exe");
    // The name alone does not decide. 7 runs the detected file and is listed; 8 has the same name
    // at another path and is dropped; 9 has no path to compare and is kept; the last is the test's
    // own process, dropped although name and path match.
    procs = {{7, codexName, codex},
             {8, codexName, base::pathToUtf8(tmp.path() / "other" / codexName)},
             {9, codexName, ""},
             {toolrun::currentProcessId(), codexName, codex}};
    EXPECT_EQ(call("DetectRunningCliProcesses", {"codex"}),
              json({{"result",
                     {{{"pid", 7}, {"name", codexName}, {"path", codex}},
                      {{"pid", 9}, {"name", codexName}, {"path", ""}}}}}));

    listError = "无法读取进程列表：5";
    EXPECT_EQ(call("DetectRunningCliProcesses", {"codex"}), json({{"error", "无法读取进程列表：5"}}));
    // listError is still set, so this answer shows that the tool id is checked before the
    // processes are listed.
    EXPECT_EQ(call("DetectRunningCliProcesses", {"gemini"}), json({{"error", "暂只支持 Claude Code 和 Codex"}}));
}

}  // namespace
}  // namespace corvalet::app
