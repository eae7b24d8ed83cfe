#pragma once
// Line routing: a background loop keeps the line monitor fresh, lets the selector judge each new
// probe run, carries out automatic switches through the Core and tells the page what happened;
// next to it, the page's line commands (pin, re-probe, undo, the health view).
//
// Binds: GetActiveEndpoint, GetEndpointSettings, SetEndpointPreference, ReprobeEndpoints,
// UndoLineSwitch, GetLineHealth, LineHealthViewed.
// Threads: bound methods on the call threads; the routing loop on its own task, started by
// start() and cancelled by stop(); the monitor's probes on threads of their own.
// Locks: routeMu, then the Core's lock, then the monitor's locks. routeMu is held for a whole
// pass, probe included, so a command of the user waits for a running pass instead of
// interleaving with it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/background_task.h"
#include "app/binding_table.h"
#include "app/feature_context.h"
#include "app/routing_records.h"
#include "appcore/records.h"
#include "linewatch/health.h"
#include "linewatch/monitor.h"
#include "linewatch/selector.h"

namespace corvalet::appcore {
class Core;
}

namespace corvalet::app {

// The monitor of the settings' lines with the production prober.
std::unique_ptr<linewatch::Monitor> makeLineMonitor(const AppSettings& settings);

class LineRouter {
public:
    // Without a monitor the commands answer with the Core's line and the loop does not run.
    LineRouter(FeatureContext ctx, std::unique_ptr<linewatch::Monitor> monitor);
    ~LineRouter();

    // Replaceable parts; empty means the production behaviour. Set them before start().
    // Receives the routing events instead of the window.
    std::function<void(std::string_view event, const nlohmann::json& payload)> Emit;
    // The pause of the loop between passes, given the pause wanted (30 or 120 seconds); returns
    // true when the token ended. Empty: a wait on the token.
    std::function<bool(const base::Context& token, linewatch::Duration pause)> Wait;
    // Probe data at least this old make a periodic pass probe again; zero means 30 seconds.
    linewatch::Duration MaxAge{};

    void bind(BindingTable& table);
    // Starts the routing loop with the window's lifetime; stop() cancels it without waiting.
    void start(const base::Context& lifetime);
    void stop();
    // Waits until the loop has ended by itself.
    void join() { task_.join(); }

    // Bound methods.
    EndpointStatus GetActiveEndpoint();
    EndpointSettings GetEndpointSettings();
    base::Result<EndpointStatus> SetEndpointPreference(const std::string& url);
    EndpointStatus ReprobeEndpoints();
    base::Result<appcore::LineSwitch> UndoLineSwitch();
    linewatch::Health GetLineHealth(const std::string& window);
    void LineHealthViewed();

    // The monitor, or null; its clock and prober may be replaced before start().
    linewatch::Monitor* monitor() { return mon_.get(); }
    // Until when the selector holds the current line after a switch or a command.
    linewatch::Instant holdUntil();
    // Holds off every pass and line command while the returned lock lives.
    std::unique_lock<std::mutex> holdPasses() { return std::unique_lock(routeMu); }

private:
    struct RoutePass {
        EndpointStatus status;
        base::Status outcome;  // the pass's error, if any
    };
    linewatch::Instant routeNow() const;
    void emitRoute(std::string_view event, const nlohmann::json& payload);
    void warnRouteLocked(std::string_view key, const std::string& text);
    // One pass: probes as asked, then judges a new probe run (or any, when forced).
    RoutePass refreshRoutesContextLocked(const base::Context& token, bool fullProbe, bool forced);
    void judgeLocked(appcore::Core& core, const linewatch::Snapshot& snap, bool forced, RoutePass& pass);
    // Carries out the selector's switch through the Core and tells the page.
    void switchLocked(appcore::Core& core, const std::string& current, const linewatch::Decision& decision,
                      RoutePass& pass);
    RoutePass refreshRoutesLocked(bool fullProbe, bool forced);
    RoutePass refreshRoutes(bool fullProbe, bool forced);
    void runRoutes(const base::Context& token);

    FeatureContext ctx_;
    const std::vector<appcore::Line> lines_;
    std::unique_ptr<linewatch::Monitor> mon_;

    std::mutex routeMu;  // serialises passes and line commands
    linewatch::Selector router;
    std::optional<linewatch::SwitchRecord> lastLineSwitch;                 // memory only
    std::map<std::string, linewatch::Instant, std::less<>> routeWarnings;  // key -> last event sent
    std::string routingMessage;                                            // empty when all is well
    std::uint64_t routeSequence = 0;                                       // Sequence of the last judged snapshot

    std::function<void()> cancel_;  // cancels the routing loop
    // The routing loop's thread. Declared after everything the loop uses, so that destroying the
    // router ends the loop before those parts go.
    BackgroundTask task_;
};

}  // namespace corvalet::app
