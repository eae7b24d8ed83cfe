// The routing loop and the line commands of the line router, with a fake prober and a settable
// clock in front of the real Core over real tool files in a temporary folder.

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include <gtest/gtest.h>

#include "app/core_setup.h"
#include "app/line_router.h"
#include "appcore/core.h"
#include "linewatch/fake_clock.h"
#include "support/temp_dir.h"
#include "toolcfg/atomic.h"

namespace corvalet::app {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::readFile;
using testing::writeFile;
namespace fs = std::filesystem;

// Overwrites the variable for the whole process and restores nothing. A later test is unaffected
// because SetUp points the same variables at its own temporary folder again.
void setEnvVar(const char* name, const std::string& value) {
#ifdef _WIN32
    ::_putenv_s(name, value.c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

// The order matters: makeRouter lists L1, L2, L3 in this order, and the tests expect the names 主
// API, 备用 API 1 and 备用 API 2 for them. L1 is the line in use until something switches.
const std::string L1 = "https://l1.test";
const std::string L2 = "https://l2.test";
const std::string L3 = "https://l3.test";

// The router's texts are compared as whole strings, so a change of wording there must be repeated
// here.
const std::string kAllDown = "暂无稳定可达的候选线路，已保留当前线路；请检查网络后重新测速";
const std::string kStale = "暂无新鲜测速结果，已保留当前线路";

std::string automaticOn(const std::string& name) {
    return "已启用延迟优选，当前线路：" + name + "。后续定期测速并故障切换；Codex 已运行会话请重启";
}

// What each line answers to a probe; set by the test, read from the monitor's probe threads.
class FakeLines {
public:
    // Replaces the line's answer for all later probes; samples the monitor already took keep their
    // values. The time of a failing line is ignored by prober().
    void set(const std::string& url, bool ok, linewatch::Duration rtt = 100ms) {
        std::lock_guard lock(mu_);
        lines_[url] = {ok, rtt};
    }
    void setAll(bool ok, linewatch::Duration l1, linewatch::Duration l2, linewatch::Duration l3) {
        set(L1, ok, l1);
        set(L2, ok, l2);
        set(L3, ok, l3);
    }
    int probes() const {
        std::lock_guard lock(mu_);
        return probes_;
    }
    // The returned function keeps a pointer to this object and a reference to the clock, so both
    // must outlive the monitor that calls it. One run over the three lines raises probes_ by 3,
    // which is how the tests tell whether a run took place.
    linewatch::Prober prober(linewatch::testing::FakeClock& clock) {
        return [this, &clock](const base::Context&, const std::string& url) {
            std::lock_guard lock(mu_);
            ++probes_;
            // Copies the answer while the lock is held. A line no test has set counts as
            // unreachable, so forgetting set() shows up as a failure and not as a fast 0 ms line.
            auto [ok, rtt] = lines_.count(url) ? lines_[url] : std::pair{false, linewatch::Duration{}};
            return linewatch::Sample{clock.now(), ok, ok ? rtt : linewatch::Duration{}, ok ? "" : "连不上"};
        };
    }

private:
    mutable std::mutex mu_;
    std::map<std::string, std::pair<bool, linewatch::Duration>> lines_;
    int probes_ = 0;
};

// Events in the order they were sent; safe against the loop's thread.
class EventLog {
public:
    void add(std::string_view name, const json& payload) {
        std::lock_guard lock(mu_);
        // The name is copied because the view may point to memory that is gone once the call
        // returns.
        events_.emplace_back(std::string(name), payload);
        cv_.notify_all();
    }
    // Every event so far, and forgets them.
    std::vector<std::pair<std::string, json>> take() {
        std::lock_guard lock(mu_);
        // Reading and clearing happen under one lock, so an event from the loop's thread lands
        // either in this batch or in the next, never in both or in neither.
        return std::exchange(events_, {});
    }
    // Clears the log as take() does; the payloads are lost, so use take() when a test also checks
    // them.
    std::vector<std::string> takeNames() {
        std::vector<std::string> out;
        for (auto& e : take()) out.push_back(e.first);
        return out;
    }
    // Waits until an event of that name is there (no limit: the test's time-out ends a hang).
    json waitFor(const std::string& name) {
        // The search comes before the first wait and under the same lock as add(), so an event
        // sent before this call is found and none slips in between search and sleep. The event
        // stays in the log, and a later take() still returns it.
        std::unique_lock lock(mu_);
        for (;;) {
            for (auto& e : events_)
                if (e.first == name) return e.second;
            cv_.wait(lock);
        }
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, json>> events_;
};

// A window that does nothing but pass events to the log. The other calls answer with fixed
// harmless values: no folder picked, every question refused.
class Window : public platform::AppWindow {
public:
    explicit Window(EventLog& log) : log_(log) {}
    void emit(std::string_view e, const json& p) override { log_.add(e, p); }
    void present() override {}
    platform::WindowSize size() override { return {1280, 820}; }
    void setSize(platform::WindowSize) override {}
    void close() override {}
    base::Status openURL(const std::string&) override { return {}; }
    base::Result<std::string> pickFolder(const std::string&, const std::string&) override { return std::string(); }
    bool askQuestion(const std::string&, const std::string&) override { return false; }
    void showError(const std::string&, const std::string&) override {}

private:
    EventLog& log_;
};

// Each test keeps its router in a local variable, which is destroyed before the fixture's members.
// The clock, the lines and the log that the router's functions refer to are therefore still alive
// while it shuts down.
class Routing : public ::testing::Test {
protected:
    void SetUp() override {
        // These variables decide where the tool files are looked for. claudeLine() and codexOn()
        // read below the same claude and codex folders, so the names here and there must agree.
        const std::pair<const char*, const char*> folders[] = {{"HOME", "home"},
                                                               {"XDG_CONFIG_HOME", "config"},
                                                               {"XDG_DATA_HOME", "share"},
                                                               {"CLAUDE_CONFIG_DIR", "claude"},
                                                               {"CODEX_HOME", "codex"}};
        for (auto [name, sub] : folders) setEnvVar(name, (tmp / sub).string());
        fs::create_directories(tmp / "home");
    }

    // A router on the three test lines over the Core in the test's data folder, whose monitor
    // probes the fake lines on the fake clock and whose routing events go to the log (unless
    // toWindow).
    std::unique_ptr<LineRouter> makeRouter(bool toWindow = false, bool withMonitor = true) {
        // The settings must be complete before openCore and makeLineMonitor, which both take them
        // as input. The temporary data folder also keeps a test from meeting state left by
        // another.
        ctx.settings = defaultSettings();
        ctx.settings.lineURLs = {L1, L2, L3};
        ctx.settings.dataDir = tmp / "data";
        ctx.window = slot;
        // Events of the Core go through the slot, not straight to the log, so they do not appear
        // in what the tests compare unless startup() has attached a window.
        auto core = openCore(ctx.settings, {.emit = [this](std::string_view e, const json& p) { slot->emit(e, p); }});
        // A Core that fails to open does not end the set-up. Its error is kept in the context, and
        // the router has to work with that; WithoutACoreTheReadersAnswerWithThePrimaryLine depends
        // on it.
        ctx.core = core ? fixedCore(*core, std::nullopt) : fixedCore(nullptr, core.error());
        std::unique_ptr<linewatch::Monitor> mon;
        if (withMonitor) {
            mon = makeLineMonitor(ctx.settings);
            // Judging the age of the data and stamping the samples must use the same clock. With
            // both on the fake one, data grow older only when a test calls advance().
            mon->Now = clock.fn();
            mon->Probe = lines.prober(clock);
        }
        auto router = std::make_unique<LineRouter>(ctx, std::move(mon));
        // When toWindow is set, the router keeps its own way of sending, which leads to the window
        // in the slot. Otherwise events reach the log even though no window was ever attached.
        if (!toWindow) router->Emit = [this](std::string_view e, const json& p) { events.add(e, p); };
        router->bind(table);
        return router;
    }
    // The window opens: the router's loop starts with its lifetime.
    void startup(LineRouter& router) {
        // The window is attached before the loop starts, because the first pass runs at once and
        // its events would otherwise find no window.
        slot->attach(base::Context::background(), std::make_shared<Window>(events));
        router.start(base::Context::background());
    }

    // Calls by name through the binding table with JSON arguments, so the tests also cover the
    // shape of the answers: an object with either "result" or "error".
    json call(const std::string& method, json args = json::array()) { return table.call(method, args).toJson(); }
    json result(const std::string& method, json args = json::array()) {
        json answer = call(method, args);
        // A failed call marks the test as failed but does not stop it; the caller then goes on
        // with a null value.
        EXPECT_TRUE(answer.contains("result")) << method << ": " << answer;
        return answer.value("result", json());
    }
    // A periodic pass, as the health view runs one: probes when the data are 30 seconds old.
    json health() { return result("GetLineHealth", {"2h"}); }

    // Needs a Core that opened. A test without one must ask ctx.requireCore() for the error
    // instead.
    std::shared_ptr<appcore::Core> coreOf() const { return ctx.requireCore().value(); }
    void takeOverBoth() {
        // A failed ASSERT leaves only this helper, not the test that called it. Afterwards both
        // tools have a file that names the current line, which claudeLine() and codexOn() need.
        ASSERT_TRUE(coreOf()->SwitchToKey("claude-code", "k1", "", "cv-route-test"));
        ASSERT_TRUE(coreOf()->SwitchToKey("codex", "k1", "", "cv-route-test"));
    }
    std::string claudeLine() {
        // Throws when the text is not JSON or the entry is not a string, which fails the test;
        // call takeOverBoth() first.
        return json::parse(readFile(tmp / "claude/settings.json"))["env"]["ANTHROPIC_BASE_URL"];
    }
    bool codexOn(const std::string& line) {
        return readFile(tmp / "codex/config.toml").find("\"" + line + "/v1\"") != std::string::npos;
    }
    std::int64_t nowSeconds() const { return clock.now().unixSeconds(); }

    testing::TempDir tmp;
    std::shared_ptr<WindowSlot> slot = std::make_shared<WindowSlot>();
    FeatureContext ctx;
    linewatch::testing::FakeClock clock{std::chrono::sys_seconds(1'700'000'000s)};
    FakeLines lines;
    EventLog events;
    BindingTable table;
};

// The first judged run needs no votes: L2 with 100 ms replaces L1 with 300 ms in a single pass.
// The switch event must come before the health update.
TEST_F(Routing, FirstJudgedRunTakesTheFastestLineAtOnce) {
    auto router = makeRouter();
    lines.set(L1, true, 300ms);
    lines.set(L2, true, 100ms);
    lines.set(L3, true, 200ms);

    json view = health();
    EXPECT_EQ(lines.probes(), 3) << "no probe data yet: the health view probes";
    auto sent = events.take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, "endpoint-switched");
    EXPECT_EQ(sent[0].second, json({{"from_name", "主 API"},
                                    {"to_name", "备用 API 1"},
                                    {"to_url", L2},
                                    {"claude_code", false},
                                    {"can_undo", true},
                                    {"reason", "latency"},
                                    {"from_ms", 300},
                                    {"to_ms", 100}}));
    EXPECT_EQ(sent[1], (std::pair<std::string, json>{"line-health-updated", nullptr}));

    EXPECT_FALSE(view.contains("message"));
    // The time equals the present one because the clock has not moved since the switch.
    EXPECT_EQ(view["last_switch"], json({{"at", nowSeconds()}, {"from", L1}, {"to", L2}}));
    EXPECT_EQ(view["slot_minutes"], 5);
    ASSERT_EQ(view["lines"].size(), 3u);
    EXPECT_EQ(view["lines"][1]["current"], true);
    EXPECT_EQ(view["lines"][0]["last_ms"], 300) << "the buckets include the run the view triggered";
    EXPECT_EQ(view["can_undo"], true);
    // No tool has been taken over, so no file depends on the line. For the same reason the event
    // says claude_code is false and has no needs_restart entry.
    EXPECT_EQ(view["in_use"], false);
    EXPECT_EQ(result("GetActiveEndpoint"),
              json({{"url", L2}, {"name", "备用 API 1"}, {"region", ""}, {"changed", false}}));
    // A switch starts a hold of 120 seconds.
    EXPECT_EQ(router->holdUntil().unixSeconds(), nowSeconds() + 120);

    // Data younger than 30 seconds: no probe, nothing judged, nothing sent.
    clock.advance(29s);
    health();
    EXPECT_EQ(lines.probes(), 3);
    EXPECT_TRUE(events.take().empty());
}

// One failed run leaves everything in place; the second in a row moves both tool files together.
// L2 is chosen because its 150 ms beat the 200 ms of L3.
TEST_F(Routing, FailingLineMovesBothToolsAndUndoPutsThemBack) {
    auto router = makeRouter();
    takeOverBoth();
    lines.setAll(true, 100ms, 150ms, 200ms);
    health();
    EXPECT_EQ(events.takeNames(), std::vector<std::string>{"line-health-updated"}) << "the current line is the best";
    ASSERT_EQ(claudeLine(), L1);

    lines.set(L1, false);
    // 31 seconds pass the 30-second limit, so the next pass probes again. With less, health()
    // would judge nothing and no failure would be counted.
    clock.advance(31s);
    health();
    EXPECT_EQ(events.takeNames(), std::vector<std::string>{"line-health-updated"}) << "one failure is not enough";
    clock.advance(31s);
    json view = health();

    auto sent = events.take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, "endpoint-switched");
    // Both files were changed, but only Codex is listed for a restart. The from_ms of 100 comes
    // from the one successful probe of L1, as failed probes add no time.
    EXPECT_EQ(sent[0].second, json({{"from_name", "主 API"},
                                    {"to_name", "备用 API 1"},
                                    {"to_url", L2},
                                    {"claude_code", true},
                                    {"needs_restart", {"Codex"}},
                                    {"can_undo", true},
                                    {"reason", "failure"},
                                    {"from_ms", 100},
                                    {"to_ms", 150}}));
    EXPECT_EQ(sent[1].first, "line-health-updated");
    EXPECT_EQ(claudeLine(), L2);
    EXPECT_TRUE(codexOn(L2));
    EXPECT_EQ(view["in_use"], true);
    EXPECT_EQ(view["can_undo"], true);
    EXPECT_EQ(view["last_switch"], json({{"at", nowSeconds()}, {"from", L1}, {"to", L2}}));

    clock.advance(5s);
    // Undo works inside the hold that the switch started and returns to L1 although L1 still
    // fails. It reports through its answer and a health update, without an endpoint-switched
    // event.
    json undone = result("UndoLineSwitch");
    EXPECT_EQ(undone["to_url"], L1);
    EXPECT_EQ(undone["can_undo"], false);
    EXPECT_EQ(events.take(), (std::vector<std::pair<std::string, json>>{{"line-health-updated", nullptr}}));
    EXPECT_EQ(claudeLine(), L1);
    EXPECT_TRUE(codexOn(L1));
    EXPECT_EQ(router->holdUntil().unixSeconds(), nowSeconds() + 120);
    // The data are 5 seconds old, so this pass only reads. A new run here could judge L1 again and
    // blur what the undo did.
    view = health();
    EXPECT_EQ(view["last_switch"], json({{"at", nowSeconds()}, {"from", L2}, {"to", L1}}));
    EXPECT_EQ(view["can_undo"], false);

    // There is one step of undo: the undo itself cannot be undone.
    EXPECT_EQ(call("UndoLineSwitch"), json({{"error", "没有可以撤销的线路切换"}}));
}

TEST_F(Routing, WarningEventsAreThrottledPerKeyWhileTheMessageStands) {
    auto router = makeRouter();
    lines.setAll(false, 0ms, 0ms, 0ms);
    const json warning = {{"message", kAllDown}};

    // The advance comes before the pass, so the passes run at 0, 30, 40 and 61 seconds. The one at
    // 30 shows that data exactly 30 seconds old are probed again, while those 10 seconds old at
    // second 40 are not.
    struct Step {
        linewatch::Duration advance;
        std::vector<std::pair<std::string, json>> want;
    } steps[] = {
        {0s, {{"line-routing-warning", warning}, {"line-health-updated", nullptr}}},
        {30s, {{"line-health-updated", nullptr}}},  // 30 s after the first: message only
        {10s, {}},                                  // no new probe run: nothing judged, standing message
        {21s, {{"line-routing-warning", warning}, {"line-health-updated", nullptr}}},  // 61 s after the first
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        clock.advance(steps[i].advance);
        json view = health();
        EXPECT_EQ(events.take(), steps[i].want) << "step " << i;
        EXPECT_EQ(view.value("message", ""), kAllDown) << "step " << i;
        EXPECT_EQ(result("GetActiveEndpoint")["url"], L1) << "the line stays";
    }
    // Three of the four passes probed three lines each. The throttle holds back the event alone:
    // the message is in every view, and the re-probe below returns it too.
    EXPECT_EQ(lines.probes(), 9);
    EXPECT_EQ(result("ReprobeEndpoints").value("message", ""), kAllDown);
}

TEST_F(Routing, ForcedPassWithoutAnyProbeRunReportsStaleData) {
    auto router = makeRouter();
    router->monitor()->Probe = nullptr;  // probe runs do nothing

    health();
    EXPECT_TRUE(events.take().empty()) << "a periodic pass judges only a completed probe run";
    // A forced pass judges even when no run was completed, so it must report stale data and not
    // pick a line. No health update is sent, since there is no new run to show.
    EXPECT_EQ(result("ReprobeEndpoints"),
              json({{"message", kStale}, {"url", L1}, {"name", "主 API"}, {"region", ""}, {"changed", false}}));
    EXPECT_EQ(events.take(),
              (std::vector<std::pair<std::string, json>>{{"line-routing-warning", {{"message", kStale}}}}));
}

// No time passes in this test, so health() would not probe again. The six probes after the first
// re-probe prove that the command ignores the age of the data, and the single changed run proves
// that it does not wait for a second vote.
TEST_F(Routing, ReprobeAlwaysProbesAndSwitchesAtOnceWithoutVotes) {
    auto router = makeRouter();
    lines.setAll(true, 100ms, 150ms, 200ms);
    health();
    events.take();

    lines.set(L1, true, 300ms);  // the median of 100 and 300 ms: 300 ms
    EXPECT_EQ(result("ReprobeEndpoints"),
              json({{"url", L2}, {"name", "备用 API 1"}, {"region", ""}, {"changed", true}}));
    EXPECT_EQ(lines.probes(), 6) << "probes although the data are fresh";
    auto sent = events.take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].second["reason"], "latency");
    EXPECT_EQ(sent[0].second["to_url"], L2);
    EXPECT_EQ(sent[0].second["from_ms"], 300);
    EXPECT_EQ(sent[0].second["to_ms"], 150);

    // Nothing better: still probed and judged, the line stays.
    EXPECT_EQ(result("ReprobeEndpoints"),
              json({{"url", L2}, {"name", "备用 API 1"}, {"region", ""}, {"changed", false}}));
    EXPECT_EQ(lines.probes(), 9);
    EXPECT_EQ(events.takeNames(), std::vector<std::string>{"line-health-updated"});
}

TEST_F(Routing, APinnedLineIsReportedButNeverLeft) {
    auto router = makeRouter();
    takeOverBoth();
    lines.setAll(true, 200ms, 100ms, 150ms);
    EXPECT_EQ(call("SetEndpointPreference", {"https://other.test"}), json({{"error", "不认识这条线路"}}));

    // Pinning is the user's own choice, so it moves the line without an endpoint-switched event.
    // It still starts the 120-second hold.
    EXPECT_EQ(result("SetEndpointPreference", {L2}),
              json({{"url", L2}, {"name", "备用 API 1"}, {"region", ""}, {"changed", true}}));
    EXPECT_EQ(events.take(), (std::vector<std::pair<std::string, json>>{{"line-health-updated", nullptr}}));
    EXPECT_EQ(result("GetEndpointSettings"), json({{"options",
                                                    {{{"url", L1}, {"name", "主 API"}, {"region", ""}},
                                                     {{"url", L2}, {"name", "备用 API 1"}, {"region", ""}},
                                                     {{"url", L3}, {"name", "备用 API 2"}, {"region", ""}}}},
                                                   {"pinned", L2},
                                                   {"active_url", L2}}));
    EXPECT_EQ(router->holdUntil().unixSeconds(), nowSeconds() + 120);

    // Two failed runs 31 seconds apart make the pinned line count as down. The warning names 备用
    // API 2 because L3 with 150 ms is faster than L1 with 200 ms; the pin itself is kept.
    lines.set(L2, false);
    health();
    clock.advance(31s);
    json view = health();
    const std::string warning = "固定线路连续两次探测失败，备用 API 2 可达；可手动切换或启用自动选择";
    EXPECT_EQ(view.value("message", ""), warning);
    auto names = events.takeNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "line-routing-warning"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "endpoint-switched"), 0);
    EXPECT_EQ(claudeLine(), L2);
    EXPECT_TRUE(codexOn(L2));

    // Automatic selection again: the best line is taken at once and named.
    json status = result("SetEndpointPreference", {""});
    EXPECT_EQ(status, json({{"message", automaticOn("备用 API 2")},
                            {"url", L3},
                            {"name", "备用 API 2"},
                            {"region", ""},
                            {"changed", true}}));
    EXPECT_EQ(claudeLine(), L3);
    EXPECT_TRUE(codexOn(L3));
    auto sent = events.take();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].first, "endpoint-switched");
    // The reason is failure and not latency, because the line being left is the one that failed
    // twice. The hold from pinning, begun 31 seconds ago, does not delay this switch.
    EXPECT_EQ(sent[0].second["reason"], "failure");
    EXPECT_EQ(result("GetEndpointSettings")["pinned"], "");
    EXPECT_FALSE(health().contains("message")) << "the pin warning is gone with the pin";
}

// Each case first pins a line and then turns automatic selection on. The message must name the
// line in use afterwards, or say why none could be chosen.
TEST_F(Routing, TurningAutomaticSelectionOnSaysWhatHappened) {
    struct Case {
        const char* what;
        bool allDown;
        std::string pin;
        json want;
    } cases[] = {
        {"pinned line is the best",
         false,
         L1,
         {{"message", automaticOn("主 API")}, {"url", L1}, {"name", "主 API"}, {"region", ""}, {"changed", false}}},
        {"a better line",
         false,
         L3,
         {{"message", automaticOn("备用 API 1")},
          {"url", L2},
          {"name", "备用 API 1"},
          {"region", ""},
          {"changed", true}}},
        {"nothing reachable",
         true,
         L3,
         {{"message", kAllDown}, {"url", L3}, {"name", "备用 API 2"}, {"region", ""}, {"changed", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The pin and history of the previous case lie in the data folder, and the table is still
        // bound to the previous router. Without a fresh start of both, a case would depend on the
        // one before it.
        fs::remove_all(tmp / "data");
        table = BindingTable();
        auto router = makeRouter();
        lines.setAll(!c.allDown, 100ms, 50ms, 300ms);
        // L2 normally wins with 50 ms. At 500 ms it falls behind L1 with 100 ms, so the pinned
        // line is already the best and changed stays false.
        if (c.pin == L1) lines.set(L2, true, 500ms);
        ASSERT_TRUE(call("SetEndpointPreference", {c.pin}).contains("result"));
        EXPECT_EQ(result("SetEndpointPreference", {""}), c.want);
        events.take();
    }
}

// Three runs lead to the failure: L1 at 100 ms, then at 300 ms for the first vote, then at 300 ms
// again for the second. The switch is attempted in the third run, so the write must be blocked
// after the second.
TEST_F(Routing, FailedSwitchWarnsKeepsTheLineAndTriesAgain) {
    auto router = makeRouter();
    takeOverBoth();
    lines.setAll(true, 100ms, 150ms, 200ms);
    health();
    lines.set(L1, true, 300ms);  // now clearly slower than L2: a latency switch after two votes
    clock.advance(31s);
    health();
    events.take();
    ASSERT_EQ(claudeLine(), L1);

    auto core = coreOf();
    const fs::path blocked = tmp / "codex/config.toml";
    // Refuses one file and writes the others for real. Claude's file is thus changed before the
    // Codex file fails, and the test can see whether the change is taken back. The path is
    // captured by value, so the function does not depend on this test's variable.
    core->Takeover->WriteFile = [blocked](const fs::path& p, std::string_view bytes) -> base::Status {
        if (p == blocked) return base::fail("disk refused");
        return toolcfg::writeFileAtomic(p, bytes);
    };
    clock.advance(31s);
    json view = health();
    const std::string message = view.value("message", "");
    EXPECT_TRUE(message.starts_with("线路切换未完成：")) << message;
    EXPECT_NE(message.find("disk refused"), std::string::npos) << message;
    // The event and the view must carry the same text, and no endpoint-switched event may announce
    // a switch that did not hold.
    EXPECT_EQ(events.take(), (std::vector<std::pair<std::string, json>>{
                                 {"line-routing-warning", {{"message", message}}}, {"line-health-updated", nullptr}}));
    EXPECT_EQ(claudeLine(), L1) << "the first file was rolled back";
    EXPECT_TRUE(codexOn(L1));
    EXPECT_FALSE(view.contains("last_switch"));

    // A re-probe meets the same failure: its message is the warning, not the generic one.
    json status = result("ReprobeEndpoints");
    EXPECT_EQ(status,
              json({{"message", message}, {"url", L1}, {"name", "主 API"}, {"region", ""}, {"changed", false}}));
    EXPECT_EQ(events.takeNames(), std::vector<std::string>{"line-health-updated"})
        << "the warning event waits a minute";

    // An empty function brings back the normal way of writing.
    core->Takeover->WriteFile = nullptr;
    clock.advance(31s);
    view = health();
    EXPECT_EQ(claudeLine(), L2) << "the vote was kept: the next judged run switches";
    EXPECT_TRUE(codexOn(L2));
    EXPECT_FALSE(view.contains("message"));
    auto sent = events.take();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].second["reason"], "latency");
    EXPECT_EQ(sent[0].second["from_ms"], 300);
    EXPECT_EQ(sent[0].second["to_ms"], 150);
}

TEST_F(Routing, WithoutACoreTheReadersAnswerWithThePrimaryLine) {
    // The broken state file must be there before makeRouter, which opens the Core on that folder.
    writeFile(tmp / "data/state.json", "[]garbage");
    auto router = makeRouter();
    const std::string coreError = ctx.requireCore().error().text();
    ASSERT_FALSE(coreError.empty());
    // L2 is clearly faster, so an unchanged line and an empty log show that nothing is judged
    // without a Core, not that nothing better was on offer.
    lines.setAll(true, 100ms, 50ms, 300ms);

    EXPECT_EQ(result("GetActiveEndpoint"), json({{"url", L1}, {"name", "主 API"}, {"region", ""}, {"changed", false}}));
    EXPECT_EQ(result("GetEndpointSettings")["pinned"], "");
    EXPECT_EQ(result("GetEndpointSettings")["active_url"], L1);
    EXPECT_EQ(call("SetEndpointPreference", {L2}), json({{"error", coreError}}));
    EXPECT_EQ(call("UndoLineSwitch"), json({{"error", coreError}}));
    // A re-probe answers with a message inside a normal result and leaves the line empty, while
    // the two commands above answer with an error.
    EXPECT_EQ(result("ReprobeEndpoints"), json({{"message", "测速或切换失败：" + coreError},
                                                {"url", ""},
                                                {"name", ""},
                                                {"region", ""},
                                                {"changed", false}}));
    json view = health();
    EXPECT_EQ(view["lines"][0]["current"], true);
    EXPECT_EQ(view["in_use"], false);
    EXPECT_TRUE(events.take().empty());
}

// Without a monitor, the view is still complete but has no lines, and a re-probe explains itself
// and names the current line. LineHealthViewed must answer without failing; its content is not
// checked.
TEST_F(Routing, WithoutAMonitor) {
    auto router = makeRouter(false, /*withMonitor=*/false);
    EXPECT_EQ(health(), json({{"lines", json::array()}, {"slot_minutes", 5}, {"can_undo", false}, {"in_use", false}}));
    EXPECT_EQ(result("ReprobeEndpoints"), json({{"message", "测速尚未初始化，保留当前线路"},
                                                {"url", L1},
                                                {"name", "主 API"},
                                                {"region", ""},
                                                {"changed", false}}));
    EXPECT_TRUE(call("LineHealthViewed").is_object());
}

TEST_F(Routing, EventsGoToTheWindowOnceItExists) {
    auto router = makeRouter(/*toWindow=*/true);
    lines.setAll(true, 100ms, 150ms, 200ms);
    ASSERT_TRUE(call("SetEndpointPreference", {L2}).contains("result"));  // before start-up: dropped
    // Blocks the loop after its first pass until stop() cancels the token, so exactly one pass can
    // send events.
    router->Wait = [](const base::Context& token, linewatch::Duration) { return token.waitFor(24h); };
    startup(*router);
    // The loop's first pass runs at once; pinned and healthy: nothing but the new probe run.
    EXPECT_EQ(events.waitFor("line-health-updated"), json(nullptr));
    router->stop();
    // The router is destroyed before the log is read, so no late event can be missed. The list
    // holds a single name, because waitFor() left it there and the event from before start-up was
    // dropped.
    router.reset();
    EXPECT_EQ(events.takeNames(), std::vector<std::string>{"line-health-updated"});
}

// The loop with a recording pause: the first pass runs at once; it pauses 120 seconds while no
// tool runs on a service key and 30 seconds once one does.
TEST_F(Routing, LoopPausesLongerWhileNoToolUsesAKey) {
    auto router = makeRouter();
    lines.setAll(true, 100ms, 150ms, 200ms);
    // Guards pauses and probesBeforeFirstPause, which the loop's thread writes while the test
    // waits on them.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<linewatch::Duration> pauses;
    int probesBeforeFirstPause = -1;
    router->Wait = [&](const base::Context& token, linewatch::Duration pause) {
        {
            std::lock_guard lock(mu);
            if (pauses.empty()) probesBeforeFirstPause = lines.probes();
            pauses.push_back(pause);
        }
        cv.notify_all();
        // The requested pause is recorded but only 1 ms is really waited, so the loop turns
        // quickly. A cancelled token makes this return true, which ends the loop.
        return token.waitFor(1ms);
    };
    auto waitForPause = [&](linewatch::Duration want) {
        std::unique_lock lock(mu);
        // Searches all pauses so far and not just the last, so a value recorded before the call is
        // not missed.
        cv.wait(lock, [&] { return std::find(pauses.begin(), pauses.end(), want) != pauses.end(); });
    };

    startup(*router);
    waitForPause(120s);
    // The tools are taken over while the loop runs: the pause must be worked out anew on each turn
    // for 30 seconds to appear.
    takeOverBoth();
    waitForPause(30s);
    router->stop();
    // The pause function refers to local variables that are destroyed before the router would be.
    // Ending it here keeps the loop from touching them and allows the checks below to read without
    // the lock.
    router.reset();

    EXPECT_EQ(probesBeforeFirstPause, 3) << "the first pass probes before the first pause";
    EXPECT_EQ(pauses.front(), 120s);
    EXPECT_EQ(lines.probes(), 3) << "the data stayed fresh on the fixed clock: no further probe run";
}

// Shut-down while a probe hangs: the probe sees the cancellation, the loop ends by itself, and no
// pass follows.
TEST_F(Routing, ShutdownEndsALoopStuckInAProbe) {
    auto router = makeRouter();
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0, endedByCancel = 0;
    router->monitor()->Probe = [&](const base::Context& ctx, const std::string&) {
        {
            // The lock covers the count alone. Held during the long wait below, it would keep the
            // other two probes from entering, and the test would never see three.
            std::lock_guard lock(mu);
            ++entered;
        }
        cv.notify_all();
        // Far longer than the test: only the cancellation ends it early.
        bool cancelled = ctx.waitFor(10min);
        std::lock_guard lock(mu);
        endedByCancel += cancelled;
        return linewatch::Sample{clock.now(), false, {}, "连不上"};
    };
    // Needs no lock: the loop's thread writes it, and the test reads it only after join().
    std::vector<bool> pausesCancelled;
    router->Wait = [&](const base::Context& token, linewatch::Duration) {
        pausesCancelled.push_back(token.done());
        return true;  // end the loop here in any case, so that the join below cannot hang
    };

    startup(*router);
    {
        std::unique_lock lock(mu);
        // Shut-down must come when all three probes hang. Earlier, a probe might not have started
        // and the counts below would vary.
        cv.wait(lock, [&] { return entered == 3; });
    }
    router->stop();
    router->join();

    EXPECT_EQ(endedByCancel, 3) << "shut-down reached the hanging probes";
    // The loop reached its pause once, with the token already cancelled.
    EXPECT_EQ(pausesCancelled, std::vector<bool>{true});
    EXPECT_EQ(entered, 3) << "no pass after shut-down";
    EXPECT_TRUE(events.take().empty()) << "a cancelled pass judges nothing";
}

TEST_F(Routing, NoPassStartsAfterShutdown) {
    auto router = makeRouter();
    lines.setAll(true, 100ms, 150ms, 200ms);
    // Ends the loop at its first pause, so at most one pass could run.
    router->Wait = [](const base::Context&, linewatch::Duration) { return true; };
    {
        // A command holds the routing lock while the window starts and the application ends.
        auto busy = router->holdPasses();
        // The first pass cannot run while the lock is held, and stop() comes before its release.
        // The pass must therefore notice the shut-down after it gets the lock. The block ends
        // before join(), which would otherwise wait for a loop that waits for this lock.
        startup(*router);
        router->stop();
    }
    router->join();
    EXPECT_EQ(lines.probes(), 0);
    EXPECT_TRUE(events.take().empty());
}

}  // namespace
}  // namespace corvalet::app
