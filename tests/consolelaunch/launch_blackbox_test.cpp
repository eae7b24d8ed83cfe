// LaunchTool through the devhost as the page calls it: a stand-in terminal emulator ($TERMINAL, a
// script that records its arguments and runs the command) and a fake tool that records what it
// was given, in a private home signed in on corvalet-sim.

#include <gtest/gtest.h>

#include <thread>

#include "account/env_guard.h"
#include "fake_tool_home.h"

namespace corvalet::testing {
namespace {
using nlohmann::json;
namespace fs = std::filesystem;

// A test calls startClient, which starts the devhost with its environment and signs in, then
// pickFolder, then LaunchTool. The client starts the terminal script, which drops its first
// argument and runs the rest, and the tool at the end of that chain writes the record file.
// LaunchTool returns without waiting for the tool, so waitForRecord polls for that file. The
// record path is the same for every launch in a test, so a second launch needs the old record
// removed first.
class LaunchBlackbox : public FakeToolHome {
protected:
    void SetUp() override {
        FakeToolHome::SetUp();
        fs::create_directories(workDir());
        fs::create_directories(box.root() / "empty-path");
        // The script writes its arguments one per line, drops the leading "-e" with shift and
        // replaces itself with the remaining command. Standard input comes from /dev/null, so the
        // command can't wait for a keyboard.
        writeFile(terminal(), "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (box.root() / "terminal-args").string() +
                                  "\"\nshift\nexec \"$@\" </dev/null\n");
        fs::permissions(terminal(), fs::perms::owner_all);
    }

    // The space and the non-ASCII characters make a launch fail if the path is split or re-encoded
    // on the way.
    fs::path workDir() const { return box.root() / "项目 一"; }
    fs::path terminal() const { return box.root() / "终端.sh"; }

    void startClient(std::map<std::string, std::string> extra = {}) {
        auto options = box.devhost(*sim_);
        // With an empty folder as PATH, a search there finds neither a tool nor a terminal. The
        // fake tools have to be found in ~/.local/bin.
        options.env["PATH"] = (box.root() / "empty-path").string();
        options.env["TERMINAL"] = terminal().string();
        options.env["CORVALET_FAKE_TOOL_RECORD"] = record().string();
        options.env["CORVALET_DEVHOST_TERM"] = CORVALET_TERM_BINARY;
        options.env["CORVALET_DEVHOST_PICK_DIR"] = workDir().string();
        // A marker value: the tests tell by it whether a launch replaced the inherited variable or
        // left it alone.
        options.env["CORVALET_API_KEY"] = "left-from-before";
        // Applied last, so an entry of the caller replaces the default above, as {"TERMINAL", ""}
        // does.
        for (auto& [k, v] : extra) options.env[k] = v;
        host = std::make_unique<DevhostProcess>(options);
        auto login = host->call("Login", {sim_->demoEmail(), sim_->demoPassword()});
        ASSERT_TRUE(login.resolved()) << login.body;
    }

    void pickFolder(const std::string& tool) {
        auto picked = host->call("PickWorkingDir", {tool});
        ASSERT_TRUE(picked.resolved()) << picked.body;
        ASSERT_EQ(picked.result(), workDir().string());
    }

    // What the tool recorded once the detached terminal has run it; null when it never ran.
    json waitForRecord() const {
        // Waits up to 200 × 100 ms, or 20 seconds, for the file to appear.
        for (int i = 0; i < 200 && !fs::exists(record()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!fs::exists(record())) return nullptr;
        for (int i = 0; i < 50; ++i) {
            // The file can exist before its content is complete. Parsing without exceptions yields
            // a discarded value for a partial text, and the loop tries again for up to 5 seconds.
            auto j = json::parse(readFile(record()), nullptr, false);
            if (!j.is_discarded()) return j;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return nullptr;
    }

    static std::vector<std::string> valuesOf(const json& env, const std::string& name) {
        std::vector<std::string> out;
        for (const auto& e : env) {
            std::string s = e;
            // The "=" belongs to the prefix, so a longer name with the same start doesn't match.
            // Returning a list lets the callers notice a variable that was set twice.
            if (s.starts_with(name + "=")) out.push_back(s.substr(name.size() + 1));
        }
        return out;
    }

    std::unique_ptr<DevhostProcess> host;
};

TEST_F(LaunchBlackbox, CodexRunsThroughTheWrapperInTheChosenFolderWithTheKey) {
    startClient();
    pickFolder("codex");
    auto launched = host->call("LaunchTool", {"codex"});
    ASSERT_TRUE(launched.resolved()) << launched.body;
    json got = waitForRecord();
    ASSERT_FALSE(got.is_null()) << "the tool never ran\n" << host->stderrText();
    EXPECT_EQ(got["cwd"], workDir().string());
    EXPECT_EQ(got["args"], json::array());
    auto keys = valuesOf(got["env"], "CORVALET_API_KEY");
    ASSERT_EQ(keys.size(), 1u) << got["env"];
    EXPECT_TRUE(keys[0].starts_with("cv-")) << "the client's old value was not replaced";
    EXPECT_TRUE(valuesOf(got["env"], "DISABLE_AUTOUPDATER").empty());

    std::string args = readFile(box.root() / "terminal-args");
    // The exact comparison also shows that neither the folder nor the key is passed on the
    // terminal's command line.
    EXPECT_EQ(args, "-e\n" + std::string(CORVALET_TERM_BINARY) + "\n__run-tool\n" +
                        (box.home() / ".local" / "bin" / "codex").string() + "\n");
    EXPECT_EQ(host->stderrText().find(keys[0]), std::string::npos) << "the key reached a log line";
}

TEST_F(LaunchBlackbox, ClaudeWithAServiceKeyKeepsItsUpdaterOffAndItsOwnConfigurationAddsNothing) {
    startClient();
    pickFolder("claude-code");
    ASSERT_TRUE(host->call("LaunchTool", {"claude-code"}).resolved());
    json got = waitForRecord();
    ASSERT_FALSE(got.is_null()) << host->stderrText();
    EXPECT_EQ(valuesOf(got["env"], "DISABLE_AUTOUPDATER"), std::vector<std::string>{"1"});
    EXPECT_EQ(valuesOf(got["env"], "CORVALET_API_KEY"), std::vector<std::string>{"left-from-before"});

    // Without this, waitForRecord would find the first run's file at once and the checks below
    // would judge the wrong launch.
    fs::remove(record());
    auto official = host->call("SwitchAppProfile", {"claude-code", "official"});
    ASSERT_TRUE(official.resolved()) << official.body;
    ASSERT_TRUE(host->call("LaunchTool", {"claude-code"}).resolved());
    got = waitForRecord();
    ASSERT_FALSE(got.is_null());
    EXPECT_TRUE(valuesOf(got["env"], "DISABLE_AUTOUPDATER").empty());
    EXPECT_EQ(valuesOf(got["env"], "CORVALET_API_KEY"), std::vector<std::string>{"left-from-before"});
}

TEST_F(LaunchBlackbox, FolderAndTerminalProblemsStartNothing) {
    startClient();
    auto none = host->call("LaunchTool", {"codex"});
    EXPECT_EQ(none.error(), "请先选择工作目录");
    EXPECT_EQ(host->call("LaunchTool", {"gemini"}).error(), "暂只支持 Claude Code 和 Codex");

    pickFolder("codex");
    // fs::remove deletes an empty folder only, which is enough because nothing is written into
    // this one.
    fs::remove(workDir());
    EXPECT_EQ(host->call("GetToolWorkingDir", {"codex"}).result(), "");
    EXPECT_EQ(host->call("LaunchTool", {"codex"}).error(), "工作目录不存在，请重新选择");

    fs::create_directories(workDir());
    // Ends the first client before the next one starts. The assignment in startClient alone would
    // run both for a moment.
    host.reset();
    startClient({{"TERMINAL", ""}});
    // No folder is picked after the restart, yet the error is about the terminal: the earlier
    // choice outlived the first client.
    auto noTerminal = host->call("LaunchTool", {"codex"});
    EXPECT_EQ(noTerminal.error(),
              "找不到可用的终端程序，请安装 x-terminal-emulator、gnome-terminal、konsole、xfce4-terminal 或 xterm，"
              "或用环境变量 TERMINAL 指定终端程序");
    // Gives a tool started by mistake time to write its record. The check then covers all the
    // refused launches above, since nothing here deletes that file.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(record()));
}

}  // namespace
}  // namespace corvalet::testing
