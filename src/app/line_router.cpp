// Line routing: the loop's passes and the page's line commands.

#include <chrono>
#include <exception>

#include "app/line_router.h"
#include "appcore/core.h"
#include "base/log.h"
#include "linewatch/http_prober.h"

namespace corvalet::app {

namespace {

using namespace std::chrono_literals;

// A pass gives its probe run at most this long.
constexpr auto kProbeDeadline = 15s;
// Periodic passes probe again once the data are this old.
constexpr linewatch::Duration kMaxProbeAge = 30s;
// Pauses of the loop: while some tool runs on a service key, and otherwise.
constexpr linewatch::Duration kBusyPause = 30s;
// With the default age, both pauses are at least kMaxProbeAge, so data probed by one periodic pass
// are old enough for the next to probe again.
constexpr linewatch::Duration kIdlePause = 120s;
// The same warning is sent as an event at most once per this time.
constexpr linewatch::Duration kWarningInterval = 60s;

constexpr const char* kNoMonitor = "测速尚未初始化，保留当前线路";
constexpr const char* kProbeCancelled = "测速已取消，保留当前线路";
constexpr const char* kStaleText = "暂无新鲜测速结果，已保留当前线路";
constexpr const char* kAllDownText = "暂无稳定可达的候选线路，已保留当前线路；请检查网络后重新测速";
// Throttles failed switches in routeWarnings under a key of their own, next to the selector's
// reasons.
constexpr std::string_view kWriteErrorKey = "write_error";

constexpr const char* kLineHealthUpdated = "line-health-updated";

std::string pinnedDownText(const std::string& suggested) {
    return "固定线路连续两次探测失败，" + suggested + " 可达；可手动切换或启用自动选择";
}

std::string automaticOnText(const std::string& lineName) {
    return "已启用延迟优选，当前线路：" + lineName + "。后续定期测速并故障切换；Codex 已运行会话请重启";
}

EndpointStatus toEndpointStatus(const appcore::EndpointStatus& s) {
    return EndpointStatus{.URL = s.URL, .Name = s.Name, .Region = s.Region, .Changed = s.Changed};
}

// The cast truncates toward zero: 87.9 ms is reported as 87.
std::int64_t wholeMillis(linewatch::Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::unique_ptr<linewatch::Monitor> makeLineMonitor(const AppSettings& settings) {
    std::vector<linewatch::Line> watched;
    for (const auto& line : builtInLines(settings)) watched.push_back({line.URL, line.Name});
    // The prober's own client: 5-second limit, redirects never followed, the extra authority
    // trusted as for the account client.
    return std::make_unique<linewatch::Monitor>(std::move(watched),
                                                linewatch::HTTPProber({.extraCAFiles = settings.extraCAFiles}));
}

// lines_ reads ctx_, not the moved-from parameter; this works because ctx_ is declared before
// lines_.
LineRouter::LineRouter(FeatureContext ctx, std::unique_ptr<linewatch::Monitor> monitor)
    : ctx_(std::move(ctx)), lines_(builtInLines(ctx_.settings)), mon_(std::move(monitor)) {}

LineRouter::~LineRouter() { task_.end(); }

void LineRouter::start(const base::Context& lifetime) {
    if (!mon_) return;
    base::Context token = base::Context::withCancel(lifetime);
    // Cancels only the derived token, so stop() ends the loop without ending the window's
    // lifetime. Before start(), or without a monitor, cancel_ is empty and stop() does nothing.
    cancel_ = [token] { token.cancel(); };
    task_.start(token, [this](const base::Context& t) { runRoutes(t); });
}

void LineRouter::stop() {
    if (cancel_) cancel_();
}

linewatch::Instant LineRouter::holdUntil() {
    std::lock_guard lock(routeMu);
    return router.holdUntil();
}

// Uses the monitor's clock, so holds, warning intervals and the time given to the selector all
// follow a clock replaced before start().
linewatch::Instant LineRouter::routeNow() const {
    return linewatch::readClock(mon_ ? mon_->Now : linewatch::ClockFn{});
}

// Every caller holds routeMu, which is not recursive: an Emit that ran a command taking routeMu on
// the same thread would deadlock.
void LineRouter::emitRoute(std::string_view event, const nlohmann::json& payload) {
    if (Emit) {
        Emit(event, payload);
        return;
    }
    ctx_.window->emit(event, payload);
}

void LineRouter::warnRouteLocked(std::string_view key, const std::string& text) {
    // The standing message always shows the latest warning; the event is sent once per key and minute.
    routingMessage = text;
    linewatch::Instant now = routeNow();
    auto it = routeWarnings.find(key);
    if (it != routeWarnings.end() && now.since(it->second) < kWarningInterval) return;
    // Suppressed warnings return before this, so the interval counts from the last event sent: the
    // same key at 0, 40 and 60 seconds sends the first and the third.
    routeWarnings.insert_or_assign(std::string(key), now);
    emitRoute("line-routing-warning", nlohmann::json{{"message", text}});
}

// The caller holds routeMu. Only a missing Core or a failed switch sets an error in outcome; a
// missing monitor, a cancelled probe or an already judged snapshot returns the current line with a
// message.
LineRouter::RoutePass LineRouter::refreshRoutesContextLocked(const base::Context& token, bool fullProbe, bool forced) {
    RoutePass pass;
    auto c = ctx_.requireCore();
    if (!c) {
        pass.outcome = base::fail(c.error());
        return pass;
    }
    appcore::Core& core = **c;
    pass.status = GetActiveEndpoint();
    if (!mon_) {
        pass.status.Message = kNoMonitor;
        return pass;
    }

    // Compared with the sequence after probing, this shows whether a probe run finished during
    // this pass. That is a separate question from whether the snapshot was already judged, which
    // routeSequence answers.
    const std::uint64_t before = mon_->Snapshot().Sequence;
    base::Context probeToken = base::Context::withTimeout(token, kProbeDeadline);
    if (fullProbe) {
        mon_->ProbeAll(probeToken);
    } else {
        mon_->EnsureFresh(probeToken, MaxAge > linewatch::Duration::zero() ? MaxAge : kMaxProbeAge);
    }
    const linewatch::Snapshot snap = mon_->Snapshot();
    if (probeToken.done()) {
        // Shut-down or a probe that ran out of time: judge nothing, keep the line.
        pass.status.Message = kProbeCancelled;
        // routeSequence is left alone, so a later pass can still judge any results that did
        // arrive.
        return pass;
    }
    // Keeps frequent page reads from putting the same probe run before the selector again. After
    // sequence 7 was judged, an unforced pass that still sees 7 repeats the standing message,
    // while 8 is judged.
    if (snap.Sequence == routeSequence && !forced) {
        pass.status.Message = routingMessage;
        return pass;
    }

    judgeLocked(core, snap, forced, pass);
    // Filled in after judging, because judgeLocked rewrites routingMessage and a switch may
    // replace the whole status.
    pass.status.Message = routingMessage;
    if (before != snap.Sequence) emitRoute(kLineHealthUpdated, nullptr);
    return pass;
}

void LineRouter::judgeLocked(appcore::Core& core, const linewatch::Snapshot& snap, bool forced, RoutePass& pass) {
    const std::string current = core.ActiveEndpoint();
    const linewatch::Instant now = routeNow();
    const linewatch::Decision decision = router.Choose(snap, now, current, !core.Pinned().empty(), forced);
    // Marked as judged before any switch is tried, so after a failed switch the retry waits for a
    // new probe run or a forced pass.
    routeSequence = snap.Sequence;
    // Cleared first, so a judgement that raises no warning also removes the previous one.
    routingMessage.clear();

    if (decision.Reason == linewatch::kReasonStale) {
        warnRouteLocked(decision.Reason, kStaleText);
    } else if (decision.Reason == linewatch::kReasonAllDown) {
        warnRouteLocked(decision.Reason, kAllDownText);
    } else if (decision.Reason == linewatch::kReasonPinnedDown) {
        // A pinned line is not left automatically: the reachable line is only named in the
        // warning, by its address if it has no name.
        std::string name = core.lineName(decision.URL);
        warnRouteLocked(decision.Reason, pinnedDownText(name.empty() ? decision.URL : name));
    } else if (decision.Reason == linewatch::kReasonFailure || decision.Reason == linewatch::kReasonLatency) {
        switchLocked(core, current, decision, pass);
    }
}

void LineRouter::switchLocked(appcore::Core& core, const std::string& current, const linewatch::Decision& decision,
                              RoutePass& pass) {
    auto applied = core.ApplyAutomatic(current, decision.URL);
    if (!applied) {
        // The selector keeps its vote, so the next judged pass tries again.
        warnRouteLocked(kWriteErrorKey, base::format("线路切换未完成：%v", {applied.error()}));
        // Read again from the Core, so the page sees the line in use after the failed attempt.
        pass.status = GetActiveEndpoint();
        pass.outcome = base::fail(applied.error());
        return;
    }
    // Success without a record counts as no switch: no hold starts, no event is sent and the last
    // switch stays as it was.
    if (!applied->has_value()) return;
    const linewatch::Instant switchedAt = routeNow();
    router.Hold(switchedAt);
    appcore::LineSwitch change = **applied;
    // The reason and both latencies come from the selector's decision and are added to the Core's
    // record before the page sees it.
    change.Reason = decision.Reason;
    change.FromMs = wholeMillis(decision.FromRTT);
    change.ToMs = wholeMillis(decision.ToRTT);
    lastLineSwitch = linewatch::SwitchRecord{.At = switchedAt.unixSeconds(), .From = current, .To = decision.URL};
    emitRoute("endpoint-switched", nlohmann::json(change));
    pass.status = GetActiveEndpoint();
    // Set last, because the line above replaces the whole status.
    pass.status.Changed = true;
}

LineRouter::RoutePass LineRouter::refreshRoutesLocked(bool fullProbe, bool forced) {
    // Before the window has started this lifetime never ends, so only the 15-second deadline
    // bounds the probe.
    return refreshRoutesContextLocked(ctx_.window->lifetime(), fullProbe, forced);
}

LineRouter::RoutePass LineRouter::refreshRoutes(bool fullProbe, bool forced) {
    std::lock_guard lock(routeMu);
    return refreshRoutesLocked(fullProbe, forced);
}

// routeMu is held for the pass but not for the pause, so commands can run between passes. An
// exception is logged and ends the loop for good, while the bound commands keep working.
void LineRouter::runRoutes(const base::Context& token) {
    try {
        while (!token.done()) {
            {
                std::lock_guard lock(routeMu);
                // Shut-down may have come while a command held the lock: no pass after it.
                if (token.done()) break;
                refreshRoutesContextLocked(token, false, false);
            }
            auto core = ctx_.coreOrNull();
            // Chosen once after each pass: a tool that starts during an idle pause may wait up to
            // 120 seconds for the next periodic pass.
            const linewatch::Duration pause = core && core->InUse() ? kBusyPause : kIdlePause;
            const bool ended = Wait ? Wait(token, pause) : token.waitFor(pause);
            if (ended) break;
        }
    } catch (const std::exception& e) {
        base::logf("线路巡检已停止：%s", {e.what()});
    }
}

// Does not take routeMu, so a pass that already holds it can call this.
EndpointStatus LineRouter::GetActiveEndpoint() {
    if (auto core = ctx_.coreOrNull()) return toEndpointStatus(core->ActiveEndpointStatus());
    if (lines_.empty()) return {};
    return EndpointStatus{.URL = lines_.front().URL, .Name = lines_.front().Name};
}

EndpointSettings LineRouter::GetEndpointSettings() {
    EndpointSettings out;
    for (const auto& line : lines_) out.Options.push_back({.URL = line.URL, .Name = line.Name});
    if (auto core = ctx_.coreOrNull()) {
        out.Pinned = core->Pinned();
        out.ActiveURL = core->ActiveEndpoint();
    } else if (!out.Options.empty()) {
        out.ActiveURL = out.Options.front().URL;
    }
    return out;
}

// An empty url returns to automatic selection, any other pins a line. routeMu stays held
// throughout, which is why the probe below goes through the Locked variant.
base::Result<EndpointStatus> LineRouter::SetEndpointPreference(const std::string& url) {
    std::lock_guard lock(routeMu);
    auto c = CV_TRY(ctx_.requireCore());
    const std::string previous = c->ActiveEndpoint();
    auto changed = CV_TRY(c->SetEndpointPreference(url));
    routingMessage.clear();
    // Holds the chosen line, so that the selector does not soon move away from what the user just
    // asked for.
    router.Hold(routeNow());

    if (!url.empty()) {
        emitRoute(kLineHealthUpdated, nullptr);
        return toEndpointStatus(changed);
    }

    // Automatic selection again: probe every line and take the best one at once.
    RoutePass pass = refreshRoutesLocked(true, true);
    // Compares the lines before and after the whole command, since the preference change itself
    // may move the line as well as the pass.
    pass.status.Changed = previous != c->ActiveEndpoint();
    if (pass.status.Message.empty()) pass.status.Message = automaticOnText(pass.status.Name);
    // The Core has already accepted the preference here, so automatic selection stays on even
    // though the command reports an error.
    if (!pass.outcome) return base::fail(pass.outcome.error());
    return pass.status;
}

EndpointStatus LineRouter::ReprobeEndpoints() {
    RoutePass pass = refreshRoutes(true, true);
    // This command has no error channel, so the error must travel in Message. A failed switch has
    // already left its warning there; the text below covers a missing Core.
    if (!pass.outcome && pass.status.Message.empty())
        pass.status.Message = "测速或切换失败：" + pass.outcome.error().text();
    return pass.status;
}

base::Result<appcore::LineSwitch> LineRouter::UndoLineSwitch() {
    std::lock_guard lock(routeMu);
    auto c = CV_TRY(ctx_.requireCore());
    // Read before the undo, because afterwards the Core no longer reports the line that was left.
    const std::string remembered = c->ActiveEndpoint();
    auto undone = c->UndoLineSwitch();
    // A failed undo leaves the hold, the standing message and the last switch untouched.
    if (undone) {
        const linewatch::Instant now = routeNow();
        router.Hold(now);
        routingMessage.clear();
        lastLineSwitch = linewatch::SwitchRecord{.At = now.unixSeconds(), .From = remembered, .To = undone->ToURL};
        emitRoute(kLineHealthUpdated, nullptr);
    }
    return undone;
}

linewatch::Health LineRouter::GetLineHealth(const std::string& window) {
    if (!mon_) return linewatch::Health{.SlotMinutes = 5};
    // Probes when the data are 30 seconds old; judges only a new probe run.
    refreshRoutes(false, false);

    // Taken only after refreshRoutes has released it, because locking twice on one thread would
    // deadlock. Another pass may run in between, so the line, message and last switch are read
    // afresh under this lock.
    std::lock_guard lock(routeMu);
    std::string current;
    bool inUse = false, canUndo = false;
    if (auto core = ctx_.coreOrNull()) {
        current = core->ActiveEndpoint();
        inUse = core->InUse();
        canUndo = core->CanUndoLineSwitch();
    } else if (!lines_.empty()) {
        current = lines_.front().URL;
    }
    linewatch::Health view = mon_->Health(window, current, inUse, canUndo);
    view.Message = routingMessage;
    view.LastSwitch = lastLineSwitch;
    return view;
}

void LineRouter::LineHealthViewed() {}

// The handlers capture this, so the router must outlive every call made through the table.
void LineRouter::bind(BindingTable& table) {
    table.add("GetActiveEndpoint", [this] { return GetActiveEndpoint(); });
    table.add("GetEndpointSettings", [this] { return GetEndpointSettings(); });
    table.add("SetEndpointPreference", [this](std::string url) { return SetEndpointPreference(url); });
    table.add("ReprobeEndpoints", [this] { return ReprobeEndpoints(); });
    table.add("UndoLineSwitch", [this] { return UndoLineSwitch(); });
    // The health record's encoding keeps its keys in order; the page reads it by name.
    table.add("GetLineHealth",
              [this](std::string window) { return nlohmann::json(nlohmann::ordered_json(GetLineHealth(window))); });
    table.add("LineHealthViewed", [this] { LineHealthViewed(); });
}

}  // namespace corvalet::app
