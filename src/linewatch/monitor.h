#pragma once
// The line monitor: probes every line, keeps a rolling history per line, and answers how the
// lines stand now (Snapshot, for the selector) and how they behaved over the last 2 or 24 hours
// (Health, for the line panel). It measures only; it never decides about switching.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "linewatch/health.h"
#include "linewatch/instant.h"
#include "linewatch/line.h"
#include "linewatch/snapshot.h"

namespace corvalet::linewatch {

// At most this many samples are kept per line (about 50 hours at one run every 30 seconds).
inline constexpr std::size_t kMaxSamplesPerLine = 6000;
// A sample older than this (or from the future) is not fresh.
inline constexpr Duration kFreshWindow = std::chrono::seconds(300);

class Monitor {
public:
    Monitor() = default;
    Monitor(std::vector<Line> lines, Prober probe, ClockFn now = {})
        : Lines(std::move(lines)), Probe(std::move(probe)), Now(std::move(now)) {}
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // The lines to probe, in display order; fixed after construction.
    std::vector<Line> Lines;
    // The probe function; when empty, probe runs do nothing.
    Prober Probe;
    // The clock; empty means the system clock.
    ClockFn Now;

    // Runs one probe run now, after any run already under way has finished.
    void ProbeAll(const base::Context& ctx);
    // Runs a probe run only when the last completed one is at least maxAge old, lies in the
    // future, or never happened. Two callers arriving together produce one run.
    void EnsureFresh(const base::Context& ctx, Duration maxAge);
    // How every line stands now. Never waits for a running probe run.
    linewatch::Snapshot Snapshot() const;
    // The bucketed history: window "24h" gives 24 hourly buckets, anything else 24 five-minute
    // buckets. currentURL marks the line in use; the flags are copied into the result.
    linewatch::Health Health(std::string_view window, std::string_view currentURL, bool inUse, bool canUndo) const;

private:
    Instant now() const { return readClock(Now); }
    // One probe run; probeMu must be held.
    void probeAllLocked(const base::Context& ctx);
    void recordLocked(const std::vector<Sample>& samples);

    // Guards hist, lastRun and sequence. Lock order: probeMu, then mu.
    mutable std::mutex mu;
    // Serialises whole probe runs.
    std::mutex probeMu;
    std::map<std::string, std::deque<Sample>, std::less<>> hist;  // oldest first, per line URL
    Instant lastRun;                                              // zero: never
    std::uint64_t sequence = 0;                                   // completed probe runs
};

// The reading of one line from its history (oldest first) at the moment now.
Reading readLine(const std::string& url, const std::deque<Sample>& history, const Instant& now);

}  // namespace corvalet::linewatch
