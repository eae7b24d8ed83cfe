// The devhost's transport and the shell's methods, seen from outside as the page sees them.

#include <gtest/gtest.h>

#include "support/devhost_process.h"
#include "support/temp_dir.h"

namespace corvalet::testing {
namespace {
using nlohmann::json;

// Every folder lies below the caller's TempDir, so declare that before the DevhostProcess: locals
// go in reverse order, and the process then ends before its home is removed. The unset variables
// would otherwise come from the developer's own shell and could point the client outside that
// home.
DevhostProcess::Options isolated(const TempDir& tmp) {
    // Closed loopback ports as the lines: the routing loop probes them from the start.
    return {.args = {"--lines", "https://127.0.0.1:1,https://127.0.0.1:2,https://127.0.0.1:3"},
            .env = {{"HOME", (tmp / "home").string()},
                    {"XDG_CONFIG_HOME", (tmp / "config").string()},
                    {"XDG_DATA_HOME", (tmp / "share").string()}},
            .unsetEnv = {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_RUNTIME_DIR"}};
}

TEST(DevhostShell, SpeaksTheProtocol) {
    TempDir tmp;
    DevhostProcess host(isolated(tmp));

    // Bodies are compared whole, so an extra member fails too: a value comes as {"result": ...}, a
    // refusal as {"error": ...}, and a call with nothing to return as {}.
    EXPECT_EQ(host.call("GetVersion").body, json({{"result", "1.0.8"}}));
    EXPECT_EQ(host.call("TermRelayStatus").body,
              json({{"result", {{"connected", false}, {"relay", ""}, {"error", "nothing to do"}}}}));
    auto plan = host.call("PlanToolUninstall", {"codex"});
    // A method that refuses its task still answers 200; the refusal shows only in the "error"
    // member.
    EXPECT_EQ(plan.status, 200);
    EXPECT_EQ(plan.body, json({{"error", "工具卸载功能暂未开放，请使用各工具的官方卸载方式"}}));
    EXPECT_EQ(host.call("OpenURL", {"HTTPS://x"}).body, json({{"error", "只能打开 http/https 链接"}}));
    EXPECT_EQ(host.call("OpenURL", {"https://example.invalid/page"}).body, json::object());
    EXPECT_NE(host.stderrText().find("https://example.invalid/page"), std::string::npos)
        << "opened addresses are logged";

    // Faults of the request itself do use the status: 401 for a wrong or empty token, 404 for an
    // unknown method, 400 for an argument of the wrong type.
    EXPECT_EQ(host.call("GetVersion", json::array(), "wrong-token").status, 401);
    EXPECT_EQ(host.call("GetVersion", json::array(), "").status, 401);
    EXPECT_EQ(host.call("NoSuchMethod").status, 404);
    auto bad = host.call("OpenURL", {42});
    EXPECT_EQ(bad.status, 400);
    EXPECT_TRUE(bad.body.contains("error"));
    EXPECT_EQ(host.request("GET", "/events?token=nope", "", "").first, 401);

    auto page = host.request("GET", "/", "", "");
    EXPECT_EQ(page.first, 200);
    EXPECT_NE(page.second.find("<html"), std::string::npos);
}

TEST(DevhostShell, WideModeFollowsTheWindow) {
    TempDir tmp;
    DevhostProcess host(isolated(tmp));
    auto size = [&] { return json::parse(host.request("GET", "/devhost/window-size").second); };
    auto resize = [&](int w, int h) {
        host.request("POST", "/devhost/window-size", json{{"width", w}, {"height", h}}.dump());
    };

    EXPECT_EQ(size(), json({{"width", 1280}, {"height", 820}}));
    // 1100 is narrower than the wide width, so entering gives 1180 and leaves the height at 700.
    resize(1100, 700);
    host.call("EnterWideMode");
    EXPECT_EQ(size(), json({{"width", 1180}, {"height", 700}}));
    // The user resizes while wide mode is on. The second entry must neither widen again nor
    // remember 1000x600, or the exit below could not return to 1100x700.
    resize(1000, 600);
    host.call("EnterWideMode");
    EXPECT_EQ(size(), json({{"width", 1000}, {"height", 600}})) << "a second widening changes nothing";
    host.call("ExitWideMode");
    EXPECT_EQ(size(), json({{"width", 1100}, {"height", 700}}));

    // A window already wider than 1180 must come out of the round trip at its own size.
    resize(1300, 800);
    host.call("EnterWideMode");
    host.call("ExitWideMode");
    EXPECT_EQ(size(), json({{"width", 1300}, {"height", 800}}));
}

TEST(DevhostShell, CorruptStateStillServesThePage) {
    TempDir tmp;
    // Written before the devhost starts, so that it meets the file at start-up. An array followed
    // by stray text does not parse as one JSON document.
    writeFile(tmp / "config/Corvalet/state.json", "[]garbage");
    DevhostProcess host(isolated(tmp));
    EXPECT_EQ(host.call("GetVersion").body, json({{"result", "1.0.8"}}));
    // The unreadable file must keep its bytes; neither start-up nor the call may write a fresh
    // state over it.
    EXPECT_EQ(readFile(tmp / "config/Corvalet/state.json"), "[]garbage");
}

// The devhost answers every bound method, full keys included: it never listens beyond loopback.
TEST(DevhostShell, RefusesToListenBeyondLoopback) {
    // Both wildcards, a plain non-loopback address, and a name that merely begins with
    // "localhost", which a prefix comparison would let through.
    for (const char* listen : {"0.0.0.0:0", "[::]:0", "192.0.2.1:0", "localhost.example:0"}) {
        DevhostRun run = runDevhostOnce(
            {"--listen", listen, "--lines", "https://127.0.0.1:1,https://127.0.0.1:2,https://127.0.0.1:3"});
        EXPECT_FALSE(run.served) << listen;
        EXPECT_NE(run.exitCode, 0) << listen;
        // The message is checked as well, because a devhost that failed for some other reason
        // would also end with a non-zero code.
        EXPECT_NE(run.stderrText.find("--listen must be a loopback address"), std::string::npos)
            << listen << ": " << run.stderrText;
    }
}

TEST(DevhostShell, EndsOnTerminate) {
    TempDir tmp;
    DevhostProcess host(isolated(tmp));
    // The stream is held open on purpose: an unfinished connection must not keep the devhost from
    // ending with code 0.
    auto events = host.events();
    EXPECT_EQ(host.stop(), 0);
}

}  // namespace
}  // namespace corvalet::testing
