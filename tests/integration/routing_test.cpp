// Line routing seen from outside: corvalet-devhost on the three lines of corvalet-sim, both tools
// on a service key of the demo account, faults injected into the lines through the sim.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "blackbox_sandbox.h"

namespace corvalet::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Generous: a pass runs every 200 ms here, and a failing line needs two of them.
constexpr auto kWithin = 60s;

const char* const kLineNames[] = {"主 API", "备用 API 1", "备用 API 2"};

class RoutingBlackBox : public SimSuite {
protected:
    std::unique_ptr<DevhostProcess> startHost() {
        const auto& l = sim().lines();
        return std::make_unique<DevhostProcess>(
            DevhostProcess::Options{.args = {"--lines", l[0] + "," + l[1] + "," + l[2], "--ca-file", sim().caFile()},
                                    .env = {{"HOME", (tmp / "home").string()},
                                            {"XDG_CONFIG_HOME", (tmp / "config").string()},
                                            {"XDG_DATA_HOME", (tmp / "share").string()},
                                            {"CORVALET_ROUTE_INTERVAL_MS", "200"}},
                                    .unsetEnv = {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_RUNTIME_DIR"}});
    }

    static json resolved(const DevhostProcess& host, const std::string& method, json args = json::array()) {
        CallAnswer answer = host.call(method, args);
        EXPECT_TRUE(answer.resolved()) << method << ": " << answer.status << " " << answer.body;
        return answer.resolved() && answer.body.contains("result") ? answer.result() : json();
    }

    // Signs in with the demo account and puts both tools on its first active key.
    void bothToolsOnAKey(const DevhostProcess& host) {
        resolved(host, "Login", {sim().demoEmail(), sim().demoPassword()});
        json keys = resolved(host, "FetchKeys");
        auto key = std::find_if(keys.begin(), keys.end(), [](const json& k) {
            return k.value("status", "") == "active" && k.value("key", "").starts_with("cv-");
        });
        ASSERT_NE(key, keys.end()) << keys;
        for (const char* tool : {"claude-code", "codex"}) {
            CallAnswer answer = host.call("SwitchAppToKey", {tool, (*key)["id"], (*key)["name"], (*key)["key"]});
            ASSERT_TRUE(answer.resolved()) << tool << ": " << answer.body;
        }
        EXPECT_TRUE(resolved(host, "GetLineHealth", {"2h"})["in_use"].get<bool>());
    }

    // The active line once the first judged pass is behind us (it may take a faster line at once).
    int settledLine(const DevhostProcess& host) {
        resolved(host, "GetLineHealth", {"2h"});
        std::string url = resolved(host, "GetActiveEndpoint")["url"];
        auto it = std::find(sim().lines().begin(), sim().lines().end(), url);
        EXPECT_NE(it, sim().lines().end()) << url;
        return static_cast<int>(it - sim().lines().begin());
    }

    void failLine(int line) {
        sim().control("POST", "/faults", {{"line", line}, {"path", "/v1/models"}, {"kind", "status"}, {"status", 503}});
    }

    std::string claudeLine() {
        return json::parse(readFile(tmp / "home/.claude/settings.json"))["env"]["ANTHROPIC_BASE_URL"];
    }
    bool codexOn(const std::string& url) {
        return readFile(tmp / "home/.codex/config.toml").find("\"" + url + "/v1\"") != std::string::npos;
    }

    TempDir tmp;
};

TEST_F(RoutingBlackBox, FailingLineMovesBothToolsAndUndoPutsThemBack) {
    auto host = startHost();
    bothToolsOnAKey(*host);
    const int from = settledLine(*host);
    const std::string fromURL = sim().lines()[from];
    ASSERT_EQ(claudeLine(), fromURL);
    ASSERT_TRUE(codexOn(fromURL));

    auto events = host->events();
    failLine(from);
    std::optional<json> switched;
    while ((switched = events->waitFor("endpoint-switched", kWithin))) {
        if ((*switched)["reason"] == "failure") break;  // a latency switch from before the fault is not ours
    }
    ASSERT_TRUE(switched) << "no switch away from the failing line\n" << host->stderrText();
    const std::string toURL = (*switched)["to_url"];
    EXPECT_NE(toURL, fromURL);
    EXPECT_EQ((*switched)["from_name"], kLineNames[from]);
    EXPECT_EQ((*switched)["claude_code"], true);
    EXPECT_EQ((*switched)["needs_restart"], json({"Codex"}));
    EXPECT_EQ((*switched)["can_undo"], true);
    EXPECT_TRUE(events->waitFor("line-health-updated", kWithin)) << "the switch's pass reports its probe run";

    // The switch is complete when it is announced: both tool files already point at the new line.
    EXPECT_EQ(claudeLine(), toURL);
    EXPECT_TRUE(codexOn(toURL));
    EXPECT_EQ(resolved(*host, "GetActiveEndpoint")["url"], toURL);

    sim().control("DELETE", "/faults");
    json undone = resolved(*host, "UndoLineSwitch");
    EXPECT_EQ(undone["to_url"], fromURL);
    EXPECT_EQ(undone["can_undo"], false);
    EXPECT_EQ(claudeLine(), fromURL);
    EXPECT_TRUE(codexOn(fromURL));
    json view = resolved(*host, "GetLineHealth", {"2h"});
    EXPECT_EQ(view["last_switch"]["from"], toURL);
    EXPECT_EQ(view["last_switch"]["to"], fromURL);
    EXPECT_EQ(view["can_undo"], false);
}

TEST_F(RoutingBlackBox, APinnedLineIsNotLeftButWarnedAbout) {
    auto host = startHost();
    bothToolsOnAKey(*host);
    const int pinned = settledLine(*host);
    const std::string pinnedURL = sim().lines()[pinned];
    EXPECT_EQ(resolved(*host, "SetEndpointPreference", {pinnedURL})["url"], pinnedURL);
    EXPECT_EQ(resolved(*host, "GetEndpointSettings")["pinned"], pinnedURL);

    auto events = host->events();
    failLine(pinned);
    auto warning = events->waitFor("line-routing-warning", kWithin);
    ASSERT_TRUE(warning) << host->stderrText();
    const std::string message = (*warning)["message"];
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) {
        if (i != pinned)
            expected.push_back("固定线路连续两次探测失败，" + std::string(kLineNames[i]) +
                               " 可达；可手动切换或启用自动选择");
    }
    EXPECT_NE(std::find(expected.begin(), expected.end(), message), expected.end()) << message;

    // Passes go on every 200 ms; none of them leaves the pinned line.
    EXPECT_FALSE(events->waitFor("endpoint-switched", 3s));
    EXPECT_EQ(resolved(*host, "GetActiveEndpoint")["url"], pinnedURL);
    EXPECT_EQ(claudeLine(), pinnedURL);
    EXPECT_TRUE(codexOn(pinnedURL));
    // The standing message is the latest warning; the suggested line may be another by now.
    std::string standing = resolved(*host, "GetLineHealth", {"2h"}).value("message", "");
    EXPECT_NE(std::find(expected.begin(), expected.end(), standing), expected.end()) << standing;

    // Automatic selection again: the failing line is left at once.
    json status = resolved(*host, "SetEndpointPreference", {""});
    EXPECT_NE(status["url"], pinnedURL);
    EXPECT_EQ(status["changed"], true);
    EXPECT_EQ(status["message"], "已启用延迟优选，当前线路：" + status["name"].get<std::string>() +
                                     "。后续定期测速并故障切换；Codex 已运行会话请重启");
    EXPECT_EQ(claudeLine(), status["url"]);
    EXPECT_TRUE(codexOn(status["url"]));
}

// Probes that never answer do not hold up the end: the devhost ends on SIGTERM while every line hangs.
TEST_F(RoutingBlackBox, EndsWhileEveryProbeHangs) {
    sim().control("POST", "/counters/reset");
    sim().control("POST", "/faults", {{"path", "/v1/models"}, {"kind", "hang"}});
    auto host = startHost();
    for (int i = 0; i < 200 && sim().count(0, "GET /v1/models") == 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_GT(sim().count(0, "GET /v1/models"), 0) << "the first pass probes at once";
    EXPECT_EQ(host->stop(), 0);
}

}  // namespace
}  // namespace corvalet::testing
