// The client's window-less restore mode run as a real process, after takeovers made through the
// devhost, on real files in a private home.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/spawn_posix.h"
#include "blackbox_sandbox.h"

// These tests start the client as a child process against a sandbox home and judge it by exit
// status, stderr and the files it leaves. Where something must be there to restore, takeOverBoth
// first makes the changes through a devhost and stops it, so the client has only what is on disk
// to work from. runClient builds the child's environment and returns the outcome as a ClientRun;
// snapshot serves the tests in which the sandbox must stay as it was. One simulator serves the
// whole suite, while sandbox and key are new for each test.
extern char** environ;

namespace corvalet::testing {
namespace {
using nlohmann::json;
namespace fs = std::filesystem;

// A run that hits the limit has timedOut set and status -1, a death by signal has only status -1,
// so the tests check timedOut first.
struct ClientRun {
    int status = -1;  // exit status; -1 when it did not exit normally or had to be killed
    bool timedOut = false;
    std::string err;
};

// Runs the client with the sandbox's environment (less the variables named) and waits for it.
ClientRun runClient(const Sandbox& box, const std::vector<std::string>& args,
                    const std::vector<std::string>& alsoUnset = {},
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
    // Later layers win: the inherited environment, minus the names the sandbox wants gone, then
    // the sandbox's own values. alsoUnset comes last so that it can remove even a variable the
    // sandbox has set.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // Splitting at the first '=' keeps values that contain one whole: "A=b=c" becomes A with
        // "b=c".
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& name : Sandbox::unsetEnv()) env.erase(name);
    for (const auto& [k, v] : box.env()) env[k] = v;
    for (const auto& name : alsoUnset) env.erase(name);
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    auto vectors = base::SpawnVectors::command(CORVALET_CLIENT_BINARY, args, std::move(envText));

    // The captured output lies outside the sandbox, whose files the tests count.
    TempDir out;
    fs::path errPath = out / "stderr";
    int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Opened for reading and writing because the one descriptor becomes both stdin and stdout of
    // the child. Only stderr is captured.
    int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (errFd < 0 || nullFd < 0) throw std::runtime_error("cannot open output files");
    pid_t pid = -1;
    int rc = 0;
    {
        base::SpawnFileActions actions;
        actions.dup(nullFd, STDIN_FILENO).dup(nullFd, STDOUT_FILENO).dup(errFd, STDERR_FILENO);
        rc = ::posix_spawn(&pid, vectors.program(), actions.get(), nullptr, vectors.argv(), vectors.envp());
    }
    ::close(errFd);
    ::close(nullFd);
    // posix_spawn returns the error number itself. The check waits until both descriptors are
    // closed, so a failed start does not leave them open in the test process.
    if (rc != 0) throw std::runtime_error(std::string("cannot start ") + vectors.program());

    ClientRun run;
    int wstatus = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // WNOHANG returns at once while the child still runs, which lets the loop enforce the
        // limit; a blocking wait would hang along with the client.
        pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            // SIGKILL cannot be caught, so the blocking wait after it ends soon and reaps the
            // child.
            run.timedOut = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The child may exit by itself just before the kill arrives; testing timedOut first keeps
    // status at -1 in that case too.
    if (!run.timedOut && WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    run.err = readFile(errPath);
    return run;
}

// Every file and folder below the root with the bytes of the files.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        auto rel = fs::relative(e.path(), root).string();
        // The "file:" prefix keeps a file containing the text "dir" apart from a folder. Names,
        // kinds and bytes are compared, not times or modes.
        out[rel] = e.is_regular_file() ? "file:" + readFile(e.path()) : e.is_directory() ? "dir" : "other";
    }
    return out;
}

// Compared byte for byte with the settings file after the switch, so spacing and the final newline
// count.
const std::string kClaudeCustom =
    "{\"model\": \"sonnet\", \"env\": {\"ANTHROPIC_BASE_URL\": \"https://gw.example.test\"}}\n";

class BlackboxRestoreMode : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim_ = new SimProcess(); }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }

    // Claude Code onto a custom configuration and Codex onto a service key, through the devhost,
    // which is then shut down as the client would be.
    void takeOverBoth() {
        DevhostProcess host(box.devhost(*sim_));
        auto added = host.call("AddCustomConfig", {"claude-code", "网关", {{kClaudeDisplay, kClaudeCustom}}, "", ""});
        ASSERT_TRUE(added.resolved()) << added.body;
        // The result of AddCustomConfig identifies the new configuration, so adding has to come
        // before switching.
        auto custom = host.call("SwitchAppProfile", {"claude-code", added.result()});
        ASSERT_TRUE(custom.resolved()) << custom.body;
        auto keyed = host.call("SwitchAppToKey", {"codex", "12", "默认", key});
        ASSERT_TRUE(keyed.resolved()) << keyed.body;
        // The devhost must have ended before the files are read and before a client is started on
        // the same data.
        ASSERT_EQ(host.stop(), 0) << host.stderrText();

        // Proves the takeover really changed things; otherwise a restore that does nothing could
        // pass.
        ASSERT_EQ(readFile(box.claudeFile()), kClaudeCustom);
        ASSERT_NE(readFile(box.codexFile()), kCodexOriginal);
        ASSERT_EQ(box.envValue("CORVALET_API_KEY"), key);
        ASSERT_EQ(box.takeoverRecords().size(), 2u);
        // The two tool files and the .bashrc that got the line for new terminals.
        ASSERT_EQ(box.backups().size(), 3u);
        ASSERT_NE(readFile(box.bashrcFile()), kBashrcOriginal);
    }

    fs::path stateFile() const { return box.dataDir() / "state.json"; }
    fs::path logFile() const { return box.dataDir() / "restore-configs.log"; }

    Sandbox box;
    // 20 random bytes give "cv-" and 40 hex digits.
    const std::string key = "cv-" + base::hexEncode(base::randomBytes(20));

private:
    static inline SimProcess* sim_ = nullptr;
};

TEST_F(BlackboxRestoreMode, PutsBothToolsBackAndExitsZero) {
    // A failed ASSERT inside the helper leaves only the helper; this wrapper ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(takeOverBoth());
    auto run = runClient(box, {"--restore-configs"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    box.expectFullyRestored();
    EXPECT_EQ(run.err.find("还原工具配置失败"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(logFile()));
    auto state = json::parse(readFile(stateFile()));
    // Accepts a missing "current" as well as an empty one.
    EXPECT_EQ(state.value("current", json::object()), json::object()) << "the tools' choices are cleared: " << state;
    ASSERT_TRUE(state.contains("custom"));
    EXPECT_EQ(state["custom"].size(), 1u) << "custom configurations are kept";
}

TEST_F(BlackboxRestoreMode, CorruptStateStillRestoresBothAndReportsIt) {
    ASSERT_NO_FATAL_FAILURE(takeOverBoth());
    // JSON cut off after a colon, so it cannot be parsed.
    const std::string corrupt = "{\"version\": 1, \"current\": {\"codex\": ";
    writeFile(stateFile(), corrupt);
    // An existing entry shows whether the client appends to the log or overwrites it.
    const std::string earlier = "2025-01-02T03:04:05+08:00 还原工具配置失败：更早的一次\n";
    writeFile(logFile(), earlier);

    auto run = runClient(box, {"--restore-configs"});
    ASSERT_FALSE(run.timedOut);
    // Status 1 reports the unreadable state, yet the files must be back: the restore may not
    // depend on state.json.
    EXPECT_EQ(run.status, 1) << run.err;
    box.expectFullyRestored();
    EXPECT_EQ(readFile(stateFile()), corrupt) << "the corrupt state file is left for the user to inspect";

    // Only the fixed start of the message is compared; the detail after the last colon is left
    // open.
    const std::string errorStart =
        "本地状态文件 " + stateFile().string() + " 已损坏，请把它改名或删除后重启（原文件没有被覆盖）：";
    // On stderr a space follows the full-width colon; in the log there is none, so the two are
    // matched separately.
    const std::string linePrefix = "还原工具配置失败： ";
    std::vector<std::string> failureLines;
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("还原工具配置失败") != std::string::npos) failureLines.push_back(line);
    }
    ASSERT_EQ(failureLines.size(), 1u) << run.err;
    EXPECT_TRUE(failureLines[0].starts_with(linePrefix + errorStart)) << failureLines[0];
    std::string errorText = failureLines[0].substr(linePrefix.size());

    std::string log = readFile(logFile());
    ASSERT_TRUE(log.starts_with(earlier)) << "the log is appended to: " << log;
    std::string added = log.substr(earlier.size());
    // regex_match covers the whole addition and the message group excludes newlines, so exactly
    // one stamped line may have been added.
    static const std::regex stamped(
        R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2}) 还原工具配置失败：([^\n]*)\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(added, m, stamped)) << added;
    // Group 1 is the time zone, group 2 the message, which must equal the one on stderr.
    EXPECT_EQ(m[2].str(), errorText);
}

TEST_F(BlackboxRestoreMode, NothingTakenOverWritesNothing) {
    auto before = snapshot(box.root());
    // With the folder absent beforehand, equal snapshots also prove that the client did not create
    // it.
    ASSERT_FALSE(fs::exists(box.dataDir()));
    auto run = runClient(box, {"--restore-configs"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(snapshot(box.root()), before);
}

TEST_F(BlackboxRestoreMode, OtherArgumentListsDoNotRestore) {
    ASSERT_NO_FATAL_FAILURE(takeOverBoth());
    // Taken once before the loop, so a change made by any of the runs shows up.
    const std::string claudeTaken = readFile(box.claudeFile()), codexTaken = readFile(box.codexFile());
    const auto records = box.takeoverRecords();
    // The switch counts only as the sole argument and in exact case: doubled, followed or preceded
    // by another, or in capitals, it must not restore.
    const std::vector<std::vector<std::string>> argLists = {
        {"--restore-configs", "--restore-configs"},
        {"--restore-configs", "extra"},
        {"extra", "--restore-configs"},
        {"--RESTORE-CONFIGS"},
    };
    for (const auto& args : argLists) {
        // No display at all: the window cannot open, so the normal mode ends at once with a
        // failure, and any restore would have been the restore mode's doing.
        auto run = runClient(box, args, {"DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND", "BROADWAY_DISPLAY"},
                             std::chrono::seconds(60));
        std::string label = args[0] + (args.size() > 1 ? " " + args[1] : "");
        ASSERT_FALSE(run.timedOut) << label;
        EXPECT_NE(run.status, 0) << label << ": " << run.err;
        EXPECT_NE(run.err.find("无法打开窗口"), std::string::npos) << label << " went elsewhere: " << run.err;
        EXPECT_EQ(run.err.find("还原工具配置失败"), std::string::npos) << label << ": " << run.err;
        EXPECT_EQ(readFile(box.claudeFile()), claudeTaken) << label;
        EXPECT_EQ(readFile(box.codexFile()), codexTaken) << label;
        EXPECT_EQ(box.takeoverRecords(), records) << label;
        EXPECT_EQ(box.envValue("CORVALET_API_KEY"), key) << label;
    }
}

// Without HOME and XDG_CONFIG_HOME there is no data folder: both modes say so and stop, rather
// than keep the user's files in a temporary folder that every user of the machine shares.
TEST_F(BlackboxRestoreMode, WithoutAHomeFolderBothModesStopWithAClearError) {
    const std::string message = "无法确定数据文件夹：环境变量 HOME 和 XDG_CONFIG_HOME 都没有设置";
    const std::vector<std::string> unset = {"HOME",        "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY",
                                            "GDK_BACKEND", "BROADWAY_DISPLAY"};
    // Restore mode puts its failure prefix before the message; the window mode prints the message
    // alone.
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--restore-configs"}, "还原工具配置失败： " + message},
        {{}, message},
    };
    // One snapshot spans both runs, so neither may write into the sandbox.
    auto before = snapshot(box.root());
    for (const auto& c : cases) {
        std::string label = c.args.empty() ? "(window)" : c.args[0];
        auto run = runClient(box, c.args, unset);
        ASSERT_FALSE(run.timedOut) << label;
        EXPECT_EQ(run.status, 1) << label << ": " << run.err;
        // The added newline requires the line to end right after the message.
        EXPECT_NE(run.err.find(c.line + "\n"), std::string::npos) << label << ": " << run.err;
        EXPECT_EQ(run.err.find("无法打开窗口"), std::string::npos) << label << " stops before the window: " << run.err;
    }
    EXPECT_EQ(snapshot(box.root()), before);
}

}  // namespace
}  // namespace corvalet::testing
