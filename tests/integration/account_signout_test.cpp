// Signing in against the stand-in service, giving both tools a revealed key, and signing out:
// seen from outside, through the devhost, on real files in a private home.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "blackbox_sandbox.h"

namespace corvalet::testing {
namespace {
using nlohmann::json;
namespace fs = std::filesystem;

TEST(BlackboxAccount, SignOutPutsBothToolsBackAndForgetsTheSession) {
    SimProcess sim;
    Sandbox box;
    DevhostProcess host(box.devhost(sim));
    auto events = subscribedEvents(host);

    auto login = host.call("Login", {sim.demoEmail(), sim.demoPassword()});
    ASSERT_TRUE(login.resolved()) << login.body;
    EXPECT_TRUE(fs::exists(box.dataDir() / "session.dat"));
    auto keys = host.call("FetchKeys");
    ASSERT_TRUE(keys.resolved()) << keys.body;
    EXPECT_EQ(keys.result(), login.result()) << "sign-in answers the same list that a fetch gives";

    // The demo account has two active keys and one disabled; only active ones carry the full value.
    std::vector<json> active;
    for (const auto& k : keys.result()) {
        if (k["status"] == "active") {
            EXPECT_TRUE(k["key"].get<std::string>().starts_with("cv-")) << k;
            active.push_back(k);
        } else {
            EXPECT_EQ(k["status"], "disabled") << k;
        }
    }
    ASSERT_EQ(active.size(), 2u) << keys.body;
    const json& chosen = active[1];
    const std::string keyText = chosen["key"], keyID = chosen["id"], keyName = chosen["name"];

    for (const char* tool : {"claude-code", "codex"}) {
        auto switched = host.call("SwitchAppToKey", {tool, keyID, keyName, keyText});
        ASSERT_TRUE(switched.resolved()) << tool << ": " << switched.body;
    }
    const json onKey = {{"claude-code", "key:" + keyID}, {"codex", "key:" + keyID}};
    auto update = waitForProfiles(*events, [&](const json& s) { return currentIs(s, onKey); });
    ASSERT_TRUE(update) << "no profiles-updated for the key switches";
    ASSERT_EQ((*update)["profiles"].size(), 2u) << "both active keys are offered: " << *update;
    for (const auto& p : (*update)["profiles"]) {
        EXPECT_EQ(p["kind"], "corvalet");
        EXPECT_EQ(p["app"], "");
        EXPECT_NE(std::find(sim.lines().begin(), sim.lines().end(), p["endpoint"].get<std::string>()),
                  sim.lines().end())
            << p;
    }
    EXPECT_EQ((*update)["profiles"][1]["key_id"], keyID);
    EXPECT_EQ((*update)["profiles"][1]["name"], keyName);
    EXPECT_EQ(json::parse(readFile(box.claudeFile()))["env"]["ANTHROPIC_AUTH_TOKEN"], keyText);
    EXPECT_NE(readFile(box.codexFile()), kCodexOriginal);
    EXPECT_EQ(box.envValue("CORVALET_API_KEY"), keyText);
    EXPECT_EQ(box.takeoverRecords().size(), 2u);

    auto logout = host.call("Logout");
    ASSERT_TRUE(logout.resolved()) << logout.body;
    box.expectFullyRestored();
    EXPECT_FALSE(fs::exists(box.dataDir() / "session.dat"));
    EXPECT_TRUE(waitForProfiles(*events, [](const json& s) { return currentIs(s, json::object()); }))
        << "no profiles-updated after the tools were put back";

    auto status = host.call("GetStatus");
    ASSERT_TRUE(status.resolved()) << status.body;
    EXPECT_EQ(status.result(), json({{"state", "idle"}}));
    auto state = host.call("GetProfileState");
    ASSERT_TRUE(state.resolved()) << state.body;
    EXPECT_EQ(state.result(), json({{"current", json::object()}, {"profiles", json::array()}}));
    EXPECT_EQ(host.call("FetchKeys").error(), "尚未登录");
    EXPECT_EQ(host.call("HasSavedKey").body, json({{"result", false}}));

    std::string log = host.stderrText();
    EXPECT_EQ(log.find(keyText), std::string::npos) << "a key reached the log";
    EXPECT_EQ(log.find(sim.demoPassword()), std::string::npos) << "the password reached the log";
}

// One launch that sees another XDG_DATA_HOME (another session type, a sandbox) makes a protection
// key of its own there when it seals the bridge's discovery file; the session sealed with the
// user's key is then only unavailable to it. It stays, and the next normal start is signed in.
TEST(BlackboxAccount, ALaunchWithAnotherDataHomeKeepsTheSession) {
    SimProcess sim;
    Sandbox box;
    const fs::path session = box.dataDir() / "session.dat";
    {
        DevhostProcess host(box.devhost(sim));
        auto login = host.call("Login", {sim.demoEmail(), sim.demoPassword()});
        ASSERT_TRUE(login.resolved()) << login.body;
    }
    ASSERT_TRUE(fs::exists(session));
    const std::string sealed = readFile(session);

    auto options = box.devhost(sim);
    options.env["XDG_DATA_HOME"] = (box.root() / "沙盒" / "share").string();
    {
        DevhostProcess elsewhere(options);
        EXPECT_EQ(elsewhere.call("FetchKeys").error(), "尚未登录") << "the session's key is not at hand in this launch";
        // The launch sealed its discovery file, so a key of its own now exists there.
        for (int i = 0; i < 100 && !fs::exists(box.dataDir() / "cli-endpoint.dat"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(fs::exists(box.root() / "沙盒" / "share" / "Corvalet" / "protect.key"));
        EXPECT_TRUE(fs::exists(session));
    }
    ASSERT_TRUE(fs::exists(session)) << "session.dat was deleted by the launch with another data home";
    EXPECT_EQ(readFile(session), sealed);

    DevhostProcess host(box.devhost(sim));
    auto keys = host.call("FetchKeys");
    EXPECT_TRUE(keys.resolved()) << "the next normal start is still signed in: " << keys.body;
}

}  // namespace
}  // namespace corvalet::testing
