/*
 * Probes all lines in parallel, keeps their samples in memory and turns them into readings and
 * time buckets. ProbeAll and EnsureFresh hold probeMu for a whole run but take mu only to look at
 * lastRun or to record results, so Snapshot and Health, which take mu alone, can answer from
 * earlier runs while probes are still out. A completed run appends its samples, stamps lastRun and
 * raises sequence under one hold of mu, so readers never see half a run.
 */
#include "linewatch/monitor.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "base/log.h"

namespace corvalet::linewatch {
namespace {

// Runs one probe and turns anything thrown into a failed sample, so that a faulty prober
// cannot take the process down from a worker thread.
Sample probeOne(const Prober& probe, const base::Context& ctx, const std::string& url, const ClockFn& clock) {
    try {
        return probe(ctx, url);
    } catch (const std::exception& e) {
        base::logf("line probe of %s failed: %s", {url, e.what()});
    } catch (...) {
        base::logf("line probe of %s failed", {url});
    }
    return Sample{readClock(clock), false, Duration::zero(), "连不上"};
}

// An age of exactly 300 seconds still counts as fresh. A negative age can arise when the clock is
// set back.
bool isStale(const Sample& s, const Instant& now) {
    Duration age = now.since(s.At);
    return age > kFreshWindow || age < Duration::zero();
}

}  // namespace

void Monitor::ProbeAll(const base::Context& ctx) {
    std::lock_guard run(probeMu);
    probeAllLocked(ctx);
}

void Monitor::EnsureFresh(const base::Context& ctx, Duration maxAge) {
    std::lock_guard run(probeMu);
    bool fresh = false;
    {
        // mu must be released before the run starts, because probeAllLocked takes it again to
        // record and std::mutex is not recursive. A caller that waited on probeMu sees the lastRun
        // left by the run it waited for.
        std::lock_guard lock(mu);
        if (!lastRun.isZero()) {
            Duration age = now().since(lastRun);
            fresh = age >= Duration::zero() && age < maxAge;
        }
    }
    if (!fresh) probeAllLocked(ctx);
}

void Monitor::probeAllLocked(const base::Context& ctx) {
    if (ctx.done() || !Probe) return;

    // One task per line, all at once: a run lasts as long as its slowest line, not the sum.
    std::vector<Sample> results(Lines.size());
    std::vector<std::thread> tasks;
    tasks.reserve(Lines.size());
    for (std::size_t i = 0; i < Lines.size(); ++i) {
        try {
            // Each task writes only its own element of a vector that is not resized, so the
            // results need no lock.
            tasks.emplace_back([this, &ctx, &results, i] { results[i] = probeOne(Probe, ctx, Lines[i].URL, Now); });
        } catch (const std::system_error&) {
            // No thread to be had: probe this line here rather than lose its sample.
            results[i] = probeOne(Probe, ctx, Lines[i].URL, Now);
        }
    }
    // The tasks hold references to results and ctx, so all of them must end before either return
    // below.
    for (auto& t : tasks) t.join();

    if (ctx.done()) return;  // a cancelled run leaves the monitor as it was
    std::lock_guard lock(mu);
    recordLocked(results);
}

void Monitor::recordLocked(const std::vector<Sample>& samples) {
    for (std::size_t i = 0; i < Lines.size(); ++i) {
        auto& list = hist[Lines[i].URL];
        list.push_back(samples[i]);
        while (list.size() > kMaxSamplesPerLine) list.pop_front();
    }
    lastRun = now();
    ++sequence;
}

// Walks from the newest sample back to the first stale one. With samples, newest first, of OK 80
// ms, OK 120 ms, failed, OK 100 ms, the streak stops at the failure, so Successes is 2; Recovering
// is true, and RTT is the middle of 80, 100 and 120, which is 100 ms.
Reading readLine(const std::string& url, const std::deque<Sample>& history, const Instant& now) {
    Reading r;
    r.URL = url;
    // Without a fresh newest sample the reading stays at its defaults: not OK, but with no
    // failures counted either.
    if (history.empty() || isStale(history.back(), now)) return r;

    const bool newestOK = history.back().OK;
    r.OK = newestOK;
    std::vector<Duration> rtts;
    bool counting = true;
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        if (isStale(*it, now)) break;
        if (it->OK) {
            if (rtts.size() < 3) rtts.push_back(it->RTT);
        } else {
            r.Recovering = true;
        }
        if (counting) {
            if (it->OK != newestOK) {
                counting = false;
            } else if (newestOK) {
                ++r.Successes;
            } else {
                ++r.Failures;
            }
        }
    }
    if (!rtts.empty()) {
        std::sort(rtts.begin(), rtts.end());
        // With two values the index is 1, so 80 and 120 ms give 120 ms.
        r.RTT = rtts[rtts.size() / 2];
    }
    return r;
}

Snapshot Monitor::Snapshot() const {
    std::lock_guard lock(mu);
    const Instant at = now();
    // Inside this method the bare name Snapshot means the method itself, so the type needs its
    // namespace.
    linewatch::Snapshot snap;
    snap.Sequence = sequence;
    snap.At = lastRun;
    snap.Lines.reserve(Lines.size());
    static const std::deque<Sample> kEmpty;
    for (const auto& line : Lines) {
        auto it = hist.find(line.URL);
        snap.Lines.push_back(readLine(line.URL, it == hist.end() ? kEmpty : it->second, at));
    }
    return snap;
}

linewatch::Health Monitor::Health(std::string_view window, std::string_view currentURL, bool inUse,
                                  bool canUndo) const {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    constexpr int kSlots = 24;
    const int slotMinutes = window == "24h" ? 60 : 5;
    const std::int64_t slotNs = std::int64_t(slotMinutes) * 60 * 1'000'000'000;

    linewatch::Health view;
    view.SlotMinutes = slotMinutes;
    view.InUse = inUse;
    view.CanUndo = canUndo;

    std::lock_guard lock(mu);
    // Slots sit on UTC marks of their width; the last one contains now.
    const std::int64_t nowNs = now().unixNanos();
    // With five-minute slots, 10:07 is floored to 10:05, the window ends at 10:10 and, 24 slots
    // earlier, starts at 08:10.
    std::int64_t floorNs = nowNs / slotNs * slotNs;
    if (floorNs > nowNs) floorNs -= slotNs;  // before the epoch, division rounds toward zero
    const std::int64_t endNs = floorNs + slotNs;
    const std::int64_t startNs = endNs - kSlots * slotNs;

    view.Lines.reserve(Lines.size());
    for (const auto& line : Lines) {
        linewatch::LineStatus status;
        status.URL = line.URL;
        status.Name = line.Name;
        status.Current = line.URL == currentURL;
        status.Buckets.resize(kSlots);
        std::vector<std::vector<std::int64_t>> rtts(kSlots);
        for (int i = 0; i < kSlots; ++i) status.Buckets[i].Start = (startNs + i * slotNs) / 1'000'000'000;

        auto it = hist.find(line.URL);
        if (it != hist.end()) {
            for (const auto& s : it->second) {
                const std::int64_t at = s.At.unixNanos();
                if (at < startNs || at >= endNs) continue;
                auto& b = status.Buckets[(at - startNs) / slotNs];
                ++b.N;
                if (s.OK) {
                    ++b.OK;
                    rtts[(at - startNs) / slotNs].push_back(duration_cast<milliseconds>(s.RTT).count());
                } else {
                    ++b.Fail;
                }
            }
            // The newest sample sets the last-seen fields and the state even when it lies outside
            // the bucket window.
            if (!it->second.empty()) {
                const Sample& newest = it->second.back();
                status.LastAt = newest.At.unixSeconds();
                status.LastMs = duration_cast<milliseconds>(newest.RTT).count();
                status.State = newest.OK ? "up" : "down";
            }
        }
        for (int i = 0; i < kSlots; ++i) {
            auto& values = rtts[i];
            if (!values.empty()) {
                std::sort(values.begin(), values.end());
                status.Buckets[i].P50 = values[values.size() / 2];
            }
            // The colour is worked out last, once the counts and P50 of the slot are final.
            status.Buckets[i].Color = linewatch::bucketColor(status.Buckets[i]);
        }
        view.Lines.push_back(std::move(status));
    }
    return view;
}

}  // namespace corvalet::linewatch
