// The end of the program with a call in flight, seen from outside: corvalet-devhost gets SIGTERM
// (the devhost's window closing) while the page's call is between the steps of a change, and
// start-up clears what writes cut off by an earlier end left behind.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <future>
#include <thread>

#include "base/crypto.h"
#include "blackbox_sandbox.h"

namespace corvalet::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

class ShutdownBlackBox : public SimSuite {
protected:
    // Both tools on a service key; answers the index of the line they use once routing settled.
    int bothToolsOnAKey(const DevhostProcess& host) {
        const std::string key = "cv-" + base::hexEncode(base::randomBytes(20));
        for (const char* tool : {"claude-code", "codex"}) {
            CallAnswer answer = host.call("SwitchAppToKey", {tool, "7001", "工作密钥", key});
            EXPECT_TRUE(answer.resolved()) << tool << ": " << answer.body;
        }
        host.call("GetLineHealth", {"2h"});
        std::string url = host.call("GetActiveEndpoint").result()["url"];
        auto it = std::find(sim().lines().begin(), sim().lines().end(), url);
        EXPECT_NE(it, sim().lines().end()) << url;
        return static_cast<int>(it - sim().lines().begin());
    }

    // Starts a re-probe of the lines, ends the devhost (SIGTERM) once its probe run is under way
    // on every line, and gives the call's answer; throws when the call was cut off.
    static CallAnswer reprobeAcrossTheEnd(const DevhostProcess& host) {
        sim().control("POST", "/counters/reset");
        auto reprobe = std::async(std::launch::async, [&] { return host.call("ReprobeEndpoints"); });
        bool started = false;
        for (int i = 0; i < 1000 && !started; ++i) {
            started = true;
            for (int line = 0; line < 3; ++line) started = started && sim().count(line, "GET /v1/models") > 0;
            if (!started) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(started) << "the call's probe run did not start";
        EXPECT_EQ(::kill(host.pid(), SIGTERM), 0);
        return reprobe.get();
    }

    std::string claudeLine() const { return json::parse(readFile(box.claudeFile()))["env"]["ANTHROPIC_BASE_URL"]; }
    bool codexOn(const std::string& url) const {
        return readFile(box.codexFile()).find("\"" + url + "/v1\"") != std::string::npos;
    }
    std::string activeInState() const {
        return json::parse(readFile(box.dataDir() / "state.json")).value("active_endpoint", "");
    }

    Sandbox box;
};

// A line change in flight when the end comes: the call finishes moving both tools (files, records
// and state agree) and answers before the process ends.
TEST_F(ShutdownBlackBox, ACallInFlightCompletesItsChangeBeforeTheProcessEnds) {
    DevhostProcess host(box.devhost(sim()));
    const int from = bothToolsOnAKey(host);
    const std::string fromURL = sim().lines()[from];
    ASSERT_EQ(claudeLine(), fromURL);

    // The current line fails and every probe takes a while, so the re-probe leaves the line only
    // well after the end has begun.
    for (int line = 0; line < 3; ++line) {
        json fault = {{"line", line}, {"path", "/v1/models"}, {"delay_ms", 1500}};
        fault["kind"] = line == from ? "status" : "latency";
        if (line == from) fault["status"] = 503;
        sim().control("POST", "/faults", fault);
    }
    CallAnswer answer;
    ASSERT_NO_THROW(answer = reprobeAcrossTheEnd(host)) << "the call was cut off\n" << host.stderrText();
    ASSERT_TRUE(answer.resolved()) << answer.status << " " << answer.body;
    const std::string toURL = answer.result()["url"];
    EXPECT_NE(toURL, fromURL);
    EXPECT_EQ(answer.result()["changed"], true);
    EXPECT_EQ(host.stop(), 0) << host.stderrText();

    // Everything the change touched agrees on the new line.
    EXPECT_EQ(claudeLine(), toURL);
    EXPECT_TRUE(codexOn(toURL));
    json records = box.takeoverRecords();
    EXPECT_EQ(records["claude-code"]["endpoint"], toURL);
    EXPECT_EQ(records["codex"]["endpoint"], toURL);
    EXPECT_EQ(records["claude-code"]["written_sha256"], base::sha256Hex(readFile(box.claudeFile())));
    EXPECT_EQ(records["codex"]["written_sha256"], base::sha256Hex(readFile(box.codexFile())));
    EXPECT_EQ(activeInState(), toURL);
}

// A call that would outlast the end (every probe hangs) is cancelled through its context: it
// answers, changes nothing, and the process still ends.
TEST_F(ShutdownBlackBox, ACallThatWouldRunOnIsCancelledAndTheProcessEnds) {
    DevhostProcess host(box.devhost(sim()));
    const int from = bothToolsOnAKey(host);
    const std::string fromURL = sim().lines()[from];
    const std::string claudeBefore = readFile(box.claudeFile());
    const json recordsBefore = box.takeoverRecords();

    sim().control("POST", "/faults", {{"path", "/v1/models"}, {"kind", "hang"}});
    CallAnswer answer;
    ASSERT_NO_THROW(answer = reprobeAcrossTheEnd(host)) << "the call was cut off\n" << host.stderrText();
    ASSERT_TRUE(answer.resolved()) << answer.status << " " << answer.body;
    EXPECT_EQ(answer.result()["url"], fromURL);
    EXPECT_EQ(answer.result()["message"], "测速已取消，保留当前线路");
    EXPECT_EQ(host.stop(), 0) << host.stderrText();
    EXPECT_EQ(readFile(box.claudeFile()), claudeBefore);
    EXPECT_EQ(box.takeoverRecords(), recordsBefore);
}

// Temporary files of writes cut off by an earlier end are gone after the next start, in the data
// folder, the protection key's folder and beside the tools' files (at the end of a link too); the
// user's own files and a write of another process that
// may be under way right now stay.
TEST_F(ShutdownBlackBox, StartUpRemovesLeftoverTemporaryFiles) {
    // Claude Code's settings kept in a dotfiles folder: its writes, and their temporary files, go
    // beside the end of the link.
    const fs::path dotfiles = box.root() / "点文件" / "claude";
    writeFile(dotfiles / "settings.json", kClaudeOriginal);
    fs::remove(box.claudeFile());
    fs::create_symlink(dotfiles / "settings.json", box.claudeFile());
    const fs::path oldTemps[] = {
        box.dataDir() / ".corvalet-tmp-1a2b",
        box.dataDir() / "backups" / "claude-code" / ".corvalet-tmp-3c4d",
        box.claudeFile().parent_path() / ".corvalet-tmp-5e6f",
        box.codexFile().parent_path() / ".corvalet-tmp-7a8b",
        box.envFile().parent_path() / ".corvalet-tmp-9c0d",
        box.dataHome() / "Corvalet" / ".corvalet-tmp-aa11",
        dotfiles / ".corvalet-tmp-bb22",
    };
    const fs::path kept[] = {
        box.claudeFile().parent_path() / ".corvalet-tmp-just-now",
        box.claudeFile().parent_path() / "projects" / ".corvalet-tmp-not-ours",
        box.codexFile().parent_path() / "笔记.txt",
    };
    for (const auto& path : oldTemps) {
        writeFile(path, "{\"half\":");
        fs::last_write_time(path, fs::file_time_type::clock::now() - 1h);
    }
    for (const auto& path : kept) writeFile(path, "mine");
    fs::last_write_time(kept[1], fs::file_time_type::clock::now() - 1h);

    DevhostProcess host(box.devhost(sim()));
    EXPECT_TRUE(host.call("GetProfileState").resolved());
    for (const auto& path : oldTemps) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(readFile(box.claudeFile()), kClaudeOriginal);
    EXPECT_EQ(readFile(box.codexFile()), kCodexOriginal);
}

}  // namespace
}  // namespace corvalet::testing
