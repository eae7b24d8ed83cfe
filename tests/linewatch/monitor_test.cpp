/*
 * Drives Monitor with a hand-moved clock and scripted probers, so that ages, slot boundaries and
 * outcomes are exact. ProbeAll asks the prober once per line, side by side, then stores the
 * samples and raises Sequence unless the run was cancelled. Snapshot and Health derive their views
 * from the stored samples and the clock's present time, which is why tests move the clock between
 * probing and reading. The concurrency tests hold probes open with condition variables or a
 * context to observe a run midway.
 */
#include "linewatch/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "linewatch/fake_clock.h"

namespace corvalet::linewatch {
namespace {
using namespace std::chrono;
using namespace std::chrono_literals;
using testing::FakeClock;

// 14:37 lies on neither an hour nor a five-minute mark, so the slot of now starts at 14:00 or
// 14:35 and a view that started slots at now itself would be noticed.
const sys_seconds kStart = sys_days{2025y / March / 14} + 14h + 37min;

const std::vector<Line> kLines = {
    {"https://a.example", "主 API"}, {"https://b.example", "备用 API 1"}, {"https://c.example", "备用 API 2"}};

// A prober whose answer per line is set by the test; every sample starts at the fake clock's now.
struct ScriptedProber {
    // Borrowed, not owned: the clock must outlive the probes.
    FakeClock* clock;
    std::mutex mu;
    std::map<std::string, Sample> next;  // At is filled in at probe time
    std::atomic<int> calls{0};

    // Takes the lock because probes read the map from other threads. The answer stays in force for
    // later runs until it is set again.
    void set(const std::string& url, bool ok, milliseconds rtt, std::string reason = "") {
        std::lock_guard lock(mu);
        next[url] = Sample{{}, ok, rtt, std::move(reason)};
    }
    // The returned function holds this object's address, so the object has to outlive the Monitor
    // that uses it; the tests declare it first for that reason.
    Prober fn() {
        return [this](const base::Context&, const std::string& url) {
            ++calls;
            std::lock_guard lock(mu);
            // A line without a script answers with a success of 100 ms. The sample is a copy, so
            // stamping the time on it leaves the script unchanged.
            Sample s = next.count(url) ? next[url] : Sample{{}, true, 100ms, ""};
            s.At = clock->now();
            return s;
        };
    }
};

base::Context bg() { return base::Context::background(); }

TEST(Monitor, AProbeRunRecordsOneSamplePerLineAndCountsTheRun) {
    FakeClock clock(kStart);
    ScriptedProber prober{&clock};
    prober.set(kLines[0].URL, true, 120ms);
    prober.set(kLines[1].URL, false, 40ms, "HTTP Not Found");
    prober.set(kLines[2].URL, true, 90ms);
    Monitor mon(kLines, prober.fn(), clock.fn());

    Snapshot before = mon.Snapshot();
    EXPECT_EQ(before.Sequence, 0u);
    EXPECT_TRUE(before.At.isZero());
    ASSERT_EQ(before.Lines.size(), 3u);
    EXPECT_EQ(before.Lines[1], (Reading{kLines[1].URL, false, 0ns, 0, 0, false}));

    // Moves away from the construction time, so that At can match only if it is taken during the
    // run.
    clock.advance(2s);
    mon.ProbeAll(bg());
    EXPECT_EQ(prober.calls, 3);
    Snapshot snap = mon.Snapshot();
    EXPECT_EQ(snap.Sequence, 1u);
    EXPECT_EQ(snap.At.unixSeconds(), clock.now().unixSeconds());
    ASSERT_EQ(snap.Lines.size(), 3u);
    EXPECT_EQ(snap.Lines[0], (Reading{kLines[0].URL, true, 120ms, 0, 1, false}));
    // The 40 ms of the failed probe do not show up: the RTT of a reading comes from successes, so
    // it stays 0 while Failures becomes 1 and the last flag, a failure in the fresh history,
    // becomes true.
    EXPECT_EQ(snap.Lines[1], (Reading{kLines[1].URL, false, 0ns, 1, 0, true}));
    EXPECT_EQ(snap.Lines[2], (Reading{kLines[2].URL, true, 90ms, 0, 1, false}));

    // The clock has not moved, so this run's samples carry the same time as the previous ones.
    // They still count separately: Sequence goes to 2 and the failure streak to 2.
    mon.ProbeAll(bg());
    EXPECT_EQ(mon.Snapshot().Sequence, 2u);
    EXPECT_EQ(mon.Snapshot().Lines[1].Failures, 2);
}

TEST(Monitor, WithoutAProberNothingIsRecorded) {
    FakeClock clock(kStart);
    Monitor mon(kLines, Prober{}, clock.fn());
    mon.ProbeAll(bg());
    // A monitor that never probed would normally need a run here; with an empty prober the call
    // returns and leaves Sequence at 0.
    mon.EnsureFresh(bg(), 30s);
    Snapshot snap = mon.Snapshot();
    EXPECT_EQ(snap.Sequence, 0u);
    EXPECT_TRUE(snap.At.isZero());
    auto health = mon.Health("", "", false, false);
    for (const auto& line : health.Lines) EXPECT_EQ(line.State, "");
}

TEST(Monitor, ARunWithAnAlreadyCancelledTokenProbesNothing) {
    FakeClock clock(kStart);
    ScriptedProber prober{&clock};
    Monitor mon(kLines, prober.fn(), clock.fn());
    auto ctx = base::Context::withCancel(bg());
    ctx.cancel();
    mon.ProbeAll(ctx);
    // EnsureFresh has to honour the cancelled token too, although the missing first run makes a
    // probe due.
    mon.EnsureFresh(ctx, 30s);
    EXPECT_EQ(prober.calls, 0);
    EXPECT_EQ(mon.Snapshot().Sequence, 0u);
}

TEST(Monitor, ARunCancelledWhileProbingLeavesTheMonitorAsItWas) {
    FakeClock clock(kStart);
    ScriptedProber prober{&clock};
    Monitor mon(kLines, prober.fn(), clock.fn());
    mon.ProbeAll(bg());
    const Snapshot before = mon.Snapshot();
    // The dump covers the whole view, buckets included. It can be compared after the clock moves
    // on by 30 s because 14:37:00 and 14:37:30 share the hour slot of 14:00, so the bucket starts
    // do not shift.
    const auto healthBefore = nlohmann::ordered_json(mon.Health("24h", "", false, false)).dump();

    clock.advance(30s);
    auto ctx = base::Context::withCancel(bg());
    std::atomic<int> started = 0;
    // Replacing the prober here is fine because the first run has returned and no probe is using
    // it.
    mon.Probe = [&](const base::Context& c, const std::string&) {
        // The last line to start cancels the run; all of them still answer.
        if (++started == 3) ctx.cancel();
        // Whether a probe sees the cancellation depends on thread timing, so the samples may mix
        // successes and failures. The outcome does not matter, since the cancelled run is dropped
        // as a whole.
        return Sample{clock.now(), c.done() ? false : true, 10ms, ""};
    };
    mon.ProbeAll(ctx);
    EXPECT_EQ(started, 3);
    const Snapshot after = mon.Snapshot();
    EXPECT_EQ(after.Sequence, before.Sequence);
    EXPECT_EQ(after.At.unixNanos(), before.At.unixNanos());
    // Equal text shows that not a single sample of the cancelled run reached the history; a stored
    // one would change the last bucket's counts.
    EXPECT_EQ(nlohmann::ordered_json(mon.Health("24h", "", false, false)).dump(), healthBefore);
}

TEST(Monitor, TheLinesOfARunAreProbedAtTheSameTime) {
    FakeClock clock(kStart);
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    std::atomic<int> sawAll = 0;
    // Each probe waits until every line's probe has started: that happens only if they run
    // side by side. The wait is bounded so that a sequential monitor fails instead of hanging.
    Prober rendezvous = [&](const base::Context&, const std::string&) {
        std::unique_lock lock(mu);
        ++arrived;
        cv.notify_all();
        // The wait gives up the lock, which lets the other probes come in and be counted. Were the
        // lines probed one after another, the first two would time out with 1 and 2 arrivals and
        // the third alone would see 3, leaving sawAll at 1.
        if (cv.wait_for(lock, 10s, [&] { return arrived >= 3; })) ++sawAll;
        return Sample{clock.now(), true, 5ms, ""};
    };
    Monitor mon(kLines, rendezvous, clock.fn());
    mon.ProbeAll(bg());
    EXPECT_EQ(sawAll, 3);
    EXPECT_EQ(mon.Snapshot().Sequence, 1u);
}

TEST(Monitor, AThrowingProberGivesAFailedSample) {
    FakeClock clock(kStart);
    Monitor mon(
        kLines,
        [&](const base::Context&, const std::string& url) -> Sample {
            // The exception must end with this line's probe: it turns into a failed sample, while
            // the other lines keep their successes and the run still counts.
            if (url == kLines[1].URL) throw std::runtime_error("boom");
            return Sample{clock.now(), true, 5ms, ""};
        },
        clock.fn());
    mon.ProbeAll(bg());
    auto snap = mon.Snapshot();
    EXPECT_EQ(snap.Sequence, 1u);
    EXPECT_TRUE(snap.Lines[0].OK);
    EXPECT_FALSE(snap.Lines[1].OK);
    EXPECT_EQ(snap.Lines[1].Failures, 1);
}

TEST(Monitor, HistoryKeepsTheNewest6000SamplesPerLine) {
    FakeClock clock(kStart);
    std::atomic<int> n = 0;
    const std::vector<Line> one = {kLines[0]};
    // The very first sample fails; all later ones succeed. 6001 runs, 10 s apart, all inside 24 h.
    Monitor mon(
        one,
        [&](const base::Context&, const std::string&) {
            // With a single line there is one probe per run, so n is 0 in the first run alone,
            // which makes that sample the failure.
            return Sample{clock.now(), n++ != 0, 100ms, ""};
        },
        clock.fn());
    // 6000 steps of 10 s span 16 h 40 min. The clock then stands at 07:17:10 the next day and the
    // 24-hour view reaches back to 08:00, before the first sample at 14:37, so a missing failure
    // can only come from the cap on samples.
    for (int i = 0; i < 6001; ++i) {
        mon.ProbeAll(bg());
        clock.advance(10s);
    }
    auto health = mon.Health("24h", "", false, false);
    int total = 0, fails = 0;
    for (const auto& b : health.Lines[0].Buckets) {
        total += b.N;
        fails += b.Fail;
    }
    EXPECT_EQ(total, 6000);
    EXPECT_EQ(fails, 0) << "the oldest sample is the one dropped";
    EXPECT_EQ(mon.Snapshot().Sequence, 6001u);
}

struct FreshCase {
    const char* name;
    // When false, Sequence is still 0 and the monitor has no last run whose age could be measured.
    bool probedBefore;
    Duration clockMove;  // after the first run
    bool wantProbe;
};

TEST(Monitor, EnsureFreshProbesOnlyWhenTheLastRunIsTooOld) {
    // A run is fresh while its age is at least zero and strictly below the limit: 30 s minus 1 ns
    // is fresh, exactly 30 s is not. A clock set back by 10 s gives a negative age, which must
    // lead to a new run, or the old one could pass for fresh too long.
    const FreshCase cases[] = {
        {"never probed", false, 0s, true},
        {"29 s old", true, 29s, false},
        {"exactly 30 s old", true, 30s, true},
        {"just under 30 s", true, 30s - 1ns, false},
        {"last run in the future", true, -10s, true},
        {"same moment", true, 0s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock(kStart);
        ScriptedProber prober{&clock};
        Monitor mon(kLines, prober.fn(), clock.fn());
        if (c.probedBefore) mon.ProbeAll(bg());
        // Read after the optional first run, so the comparison below counts just what EnsureFresh
        // adds.
        const auto seq = mon.Snapshot().Sequence;
        clock.advance(c.clockMove);
        mon.EnsureFresh(bg(), 30s);
        EXPECT_EQ(mon.Snapshot().Sequence, seq + (c.wantProbe ? 1 : 0));
    }
}

TEST(Monitor, TwoCallersOfEnsureFreshTogetherMakeOneRun) {
    FakeClock clock(kStart);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> calls = 0;
    Monitor mon(
        kLines,
        [&](const base::Context&, const std::string&) {
            ++calls;
            std::unique_lock lock(mu);
            // Keeps the first run open until the test lets go, so the second caller can arrive
            // while it is under way.
            cv.wait(lock, [&] { return release; });
            return Sample{clock.now(), true, 5ms, ""};
        },
        clock.fn());

    std::thread first([&] { mon.EnsureFresh(bg(), 30s); });
    while (calls < 3) std::this_thread::yield();  // the first run is under way
    std::thread second([&] { mon.EnsureFresh(bg(), 30s); });
    // The result does not depend on this delay. A second caller that arrives late finds a finished
    // run of age 0, as the fake clock stands still, and skips probing as well.
    std::this_thread::sleep_for(50ms);  // give the second caller time to queue behind the run
    {
        // The flag changes under the mutex so that a probe cannot test it, miss the notification
        // and then sleep forever.
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    first.join();
    second.join();
    // One run makes 3 calls, one per line; a second run would bring the count to 6.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(mon.Snapshot().Sequence, 1u);
}

TEST(Monitor, SnapshotAndHealthDoNotWaitForARunningProbe) {
    FakeClock clock(kStart);
    auto ctx = base::Context::withCancel(bg());
    std::atomic<int> started = 0;
    Monitor mon(
        kLines,
        [&](const base::Context& c, const std::string&) {
            ++started;
            c.wait();  // held until the test cancels the run
            return Sample{clock.now(), false, 0ms, "连不上"};
        },
        clock.fn());
    std::thread run([&] { mon.ProbeAll(ctx); });
    while (started < 3) std::this_thread::yield();
    EXPECT_EQ(mon.Snapshot().Sequence, 0u);  // would deadlock if it waited for the run
    EXPECT_EQ(mon.Health("", "", false, false).Lines.size(), 3u);
    // Frees the waiting probes. Because the run ends cancelled, their samples are dropped and
    // Sequence is still 0 after the join.
    ctx.cancel();
    run.join();
    EXPECT_EQ(mon.Snapshot().Sequence, 0u);
}

// --- readings -------------------------------------------------------------------------------

struct Past {
    // Counted back from kStart; a negative value puts the sample ahead of the moment at which the
    // reading is taken.
    int secondsAgo;
    bool ok;
    int ms;
};

struct ReadingCase {
    const char* name;
    std::vector<Past> samples;  // oldest first
    Reading want;               // URL filled in by the test
};

// The newest sample decides first: if it is more than 300 s old or lies in the future, the reading
// is empty, even when an earlier sample is only 10 s old. Otherwise OK is its outcome, the RTT is
// the median of up to three newest fresh successes, and the streak counts back until the outcome
// changes. The last flag tells whether a failure lies within the fresh 300 s.
TEST(Monitor, ReadingsFollowTheFreshHistory) {
    // For the five-sample case, the successes 300, 100 and 200 sort to 100, 200, 300 and give 200
    // ms, with a streak of 3. With two values the upper one is taken, so 80 and 120 give 120. In
    // the last case the successes 140, 100 and 100 give 100 ms although a failure lies between
    // them, and the newest failure alone makes the streak 1.
    const ReadingCase cases[] = {
        {"no samples", {}, {"", false, 0ns, 0, 0, false}},
        {"newest 301 s old, though it succeeded", {{301, true, 100}}, {"", false, 0ns, 0, 0, false}},
        {"newest exactly 300 s old is fresh", {{300, true, 100}}, {"", true, 100ms, 0, 1, false}},
        {"newest from the future", {{10, true, 100}, {-1, true, 100}}, {"", false, 0ns, 0, 0, false}},
        {"fail fail ok ok ok",
         {{240, false, 0}, {180, false, 0}, {120, true, 300}, {60, true, 100}, {0, true, 200}},
         {"", true, 200ms, 0, 3, true}},
        {"two successes: the upper middle", {{30, true, 80}, {0, true, 120}}, {"", true, 120ms, 0, 2, false}},
        {"only the three newest successes count",
         {{90, true, 100}, {60, true, 500}, {30, true, 200}, {0, true, 300}},
         {"", true, 300ms, 0, 4, false}},
        {"failing now, still with a fresh success",
         {{60, true, 250}, {30, false, 0}, {0, false, 0}},
         {"", false, 250ms, 2, 0, true}},
        {"a failure older than five minutes is forgotten",
         {{400, false, 0}, {60, true, 100}, {0, true, 100}},
         {"", true, 100ms, 0, 2, false}},
        {"runs stop at the first other outcome",
         {{120, true, 100}, {90, false, 0}, {60, true, 100}, {30, true, 140}, {0, false, 0}},
         {"", false, 100ms, 1, 0, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock(kStart);
        const std::vector<Line> one = {kLines[0]};
        // Replay the samples through real probe runs, each at its own moment.
        const Past* current = nullptr;
        Monitor mon(
            one,
            [&](const base::Context&, const std::string&) {
                return Sample{clock.now(), current->ok, milliseconds(current->ms), current->ok ? "" : "连不上"};
            },
            clock.fn());
        for (const auto& p : c.samples) {
            // The prober reads this pointer during the run. ProbeAll returns after its probes have
            // answered, so the next round may repoint it without a lock.
            current = &p;
            clock.set(kStart - seconds(p.secondsAgo));
            mon.ProbeAll(bg());
        }
        // Ages are measured from here. A sample with secondsAgo of -1 was taken at kStart + 1 s
        // and becomes one from the future by this step back.
        clock.set(kStart);
        Reading want = c.want;
        want.URL = one[0].URL;
        EXPECT_EQ(mon.Snapshot().Lines.at(0), want);
    }
}

// --- health view ----------------------------------------------------------------------------

std::int64_t unixOf(sys_seconds t) { return t.time_since_epoch().count(); }

TEST(Monitor, HealthBucketsSitOnUtcMarksAndEndWithTheSlotOfNow) {
    FakeClock clock(kStart);  // 14:37 UTC
    // Without a prober there are no samples, yet the buckets must still be laid out in full.
    Monitor mon(kLines, Prober{}, clock.fn());

    auto day = mon.Health("24h", "", false, false);
    EXPECT_EQ(day.SlotMinutes, 60);
    ASSERT_EQ(day.Lines.size(), 3u);
    for (const auto& line : day.Lines) {
        ASSERT_EQ(line.Buckets.size(), 24u);
        // The last of the 24 slots is the hour holding 14:37, so the first starts 23 hours before
        // 14:00, at 15:00 on the previous day.
        EXPECT_EQ(line.Buckets.front().Start, unixOf(sys_days{2025y / March / 13} + 15h));
        EXPECT_EQ(line.Buckets.back().Start, unixOf(sys_days{2025y / March / 14} + 14h));
        EXPECT_EQ(line.Buckets[1].Start - line.Buckets[0].Start, 3600);
    }

    // Any of these gives the five-minute view: the match on "24h" is exact and case-sensitive. The
    // slot of now starts at 14:35, and 23 slots of 5 min before it is 12:40.
    for (const char* window : {"", "2h", "24H"}) {
        SCOPED_TRACE(window);
        auto recent = mon.Health(window, "", false, false);
        EXPECT_EQ(recent.SlotMinutes, 5);
        ASSERT_EQ(recent.Lines[0].Buckets.size(), 24u);
        EXPECT_EQ(recent.Lines[0].Buckets.front().Start, unixOf(sys_days{2025y / March / 14} + 12h + 40min));
        EXPECT_EQ(recent.Lines[0].Buckets.back().Start, unixOf(sys_days{2025y / March / 14} + 14h + 35min));
    }
}

TEST(Monitor, HealthCopiesTheCallersFlagsAndMarksTheCurrentLine) {
    FakeClock clock(kStart);
    Monitor mon(kLines, Prober{}, clock.fn());
    auto h = mon.Health("", kLines[1].URL, true, false);
    EXPECT_TRUE(h.InUse);
    EXPECT_FALSE(h.CanUndo);
    EXPECT_FALSE(h.Lines[0].Current);
    EXPECT_TRUE(h.Lines[1].Current);
    EXPECT_EQ(h.Lines[1].Name, "备用 API 1");
    // Health leaves the message and the last switch empty; they are for the caller to fill in.
    EXPECT_EQ(h.Message, "");
    EXPECT_FALSE(h.LastSwitch.has_value());
    // The two flags are swapped compared with the first call, so an exchange of the arguments
    // would show.
    h = mon.Health("", kLines[1].URL + "/", false, true);
    EXPECT_FALSE(h.Lines[1].Current) << "the URL must match exactly";
    EXPECT_TRUE(h.CanUndo);
}

struct BucketCase {
    const char* name;
    std::vector<std::pair<bool, int>> samples;  // outcome and RTT in ms, all in one bucket
    linewatch::BucketView want;                 // Start is filled in by the test
};

TEST(Monitor, HealthBucketCountsMedianAndColour) {
    // The colour follows the counts first: no samples give none, failures alone give red, a mix
    // gives yellow. With successes alone the median decides, 1500 ms still being green and 1501 ms
    // yellow. The RTT of a failure is left out, so the failed probe of 5000 ms keeps the median at
    // 0.
    const BucketCase cases[] = {
        {"no samples", {}, {0, "", 0, 0, 0, 0}},
        {"successes with a median of 1500 ms", {{true, 1400}, {true, 1500}, {true, 1600}}, {0, "green", 3, 3, 0, 1500}},
        {"successes with a median of 1501 ms", {{true, 1501}}, {0, "yellow", 1, 1, 0, 1501}},
        {"one failure among successes", {{true, 100}, {false, 0}, {true, 100}}, {0, "yellow", 3, 2, 1, 100}},
        {"failures only", {{false, 0}, {false, 5000}}, {0, "red", 2, 0, 2, 0}},
        {"two RTTs: the upper one", {{true, 80}, {true, 120}}, {0, "green", 2, 2, 0, 120}},
        {"RTT truncated to whole ms", {{true, 0}}, {0, "green", 1, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock(kStart);
        const std::vector<Line> one = {kLines[0]};
        std::size_t i = 0;
        Monitor mon(
            one,
            [&](const base::Context&, const std::string&) {
                auto [ok, ms] = c.samples[i++];
                // The extra 999 us separate truncation from rounding: 1500.999 ms must show as
                // 1500 and stay green, which also means the colour limit is applied to the
                // truncated value. A success of 0.999 ms shows as 0.
                return Sample{clock.now(), ok, milliseconds(ms) + 999us, ""};
            },
            clock.fn());
        // 14:35 .. 14:37 all fall into the last five-minute bucket.
        clock.set(kStart - 2min);
        // At most three samples, 10 s apart from 14:35:00, so the latest is taken at 14:35:20,
        // well inside the slot.
        for (std::size_t k = 0; k < c.samples.size(); ++k) {
            mon.ProbeAll(bg());
            clock.advance(10s);
        }
        clock.set(kStart);
        auto h = mon.Health("", "", false, false);
        auto want = c.want;
        want.Start = unixOf(sys_days{2025y / March / 14} + 14h + 35min);
        EXPECT_EQ(h.Lines[0].Buckets.back(), want);
        for (int b = 0; b < 23; ++b) EXPECT_EQ(h.Lines[0].Buckets[b].N, 0);
        auto j = nlohmann::ordered_json(h.Lines[0].Buckets.back());
        // The key is left out at 0, which covers buckets without a success as well as a median
        // below one millisecond.
        EXPECT_EQ(j.contains("p50_ms"), want.P50 != 0);
        EXPECT_EQ(j["color"], want.Color);
    }
}

TEST(Monitor, HealthPlacesSamplesByTimeAndReportsTheNewestEvenOutsideTheWindow) {
    FakeClock clock(kStart);
    // Plain variables suffice: the probes of a run just read them, and they change between runs,
    // after ProbeAll has returned.
    bool ok = true;
    int ms = 0;
    const std::vector<Line> two = {kLines[0], kLines[1]};
    Monitor mon(
        two,
        [&](const base::Context&, const std::string& url) {
            return Sample{clock.now(), url == kLines[0].URL ? ok : true, milliseconds(ms), ""};
        },
        clock.fn());
    // Brings the time points to whole seconds. A sum ending in minutes has a coarser type than one
    // ending in seconds, and tuples of different types could not share the brace list below.
    const auto at = [](sys_seconds t) { return t; };
    // 12:39:59 is just before the two-hour view; 12:40:00 is its first instant; 14:00 the 17th slot.
    for (auto [t, good, rtt] : {std::tuple{at(sys_days{2025y / March / 14} + 12h + 39min + 59s), true, 10},
                                std::tuple{at(sys_days{2025y / March / 14} + 12h + 40min), true, 20},
                                std::tuple{at(sys_days{2025y / March / 14} + 14h + 4min + 59s), false, 30}}) {
        clock.set(t);
        ok = good;
        ms = rtt;
        mon.ProbeAll(bg());
    }
    clock.set(kStart);
    auto h = mon.Health("", "", false, false);
    const auto& a = h.Lines[0];
    EXPECT_EQ(a.Buckets[0].N, 1);
    EXPECT_EQ(a.Buckets[0].P50, 20);
    // From 12:40 to 14:00 are 80 minutes, or 16 slots of 5, hence index 16. The sample at 14:04:59
    // is in the last second of that slot.
    EXPECT_EQ(a.Buckets[16].N, 1);
    EXPECT_EQ(a.Buckets[16].Fail, 1);
    int total = 0;
    for (const auto& b : a.Buckets) total += b.N;
    // The sample of 12:39:59 belongs to no bucket, which leaves two of the three.
    EXPECT_EQ(total, 2);
    EXPECT_EQ(a.State, "down");
    // The newest sample's own RTT is shown even though it failed, unlike in a reading, where just
    // successes contribute.
    EXPECT_EQ(a.LastMs, 30);
    EXPECT_EQ(a.LastAt, unixOf(sys_days{2025y / March / 14} + 14h + 4min + 59s));

    // Two days later the window is empty, yet the newest sample still shows.
    clock.set(kStart + 48h);
    auto later = mon.Health("24h", "", false, false);
    EXPECT_EQ(later.Lines[1].State, "up");
    EXPECT_EQ(later.Lines[1].LastMs, 30);
    for (const auto& b : later.Lines[1].Buckets) EXPECT_EQ(b.N, 0);
}

TEST(Monitor, HealthJsonUsesThePagesKeysAndOmitsEmptyOnes) {
    FakeClock clock(kStart);
    ScriptedProber prober{&clock};
    prober.set(kLines[0].URL, true, 1234ms);
    Monitor mon({kLines[0], kLines[1]}, prober.fn(), clock.fn());
    // Taken before the first run, so both lines lack samples and their optional keys must be
    // absent.
    auto empty = nlohmann::ordered_json(mon.Health("24h", kLines[0].URL, true, true));
    const auto& noSamples = empty["lines"][1];
    EXPECT_FALSE(noSamples.contains("state"));
    EXPECT_FALSE(noSamples.contains("last_ms"));
    EXPECT_FALSE(noSamples.contains("last_at"));
    EXPECT_EQ(noSamples["buckets"].size(), 24u);
    EXPECT_FALSE(empty.contains("message"));
    EXPECT_FALSE(empty.contains("last_switch"));

    mon.ProbeAll(bg());
    auto h = mon.Health("24h", kLines[0].URL, true, false);
    // Fills in the two parts Health leaves empty, so that their keys appear in the JSON.
    h.Message = "暂无新鲜测速结果，已保留当前线路";
    h.LastSwitch = linewatch::SwitchRecord{unixOf(kStart), kLines[1].URL, kLines[0].URL};
    auto j = nlohmann::ordered_json(h);

    std::vector<std::string> keys;
    // An ordered_json keeps the order of insertion, so this compares the order in which the view
    // is written, not an alphabetical one.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"message", "lines", "slot_minutes", "last_switch", "can_undo", "in_use"}));
    EXPECT_EQ(j["message"], "暂无新鲜测速结果，已保留当前线路");
    EXPECT_EQ(j["slot_minutes"], 60);
    EXPECT_EQ(j["can_undo"], false);
    EXPECT_EQ(j["in_use"], true);
    // Comparing the text pins the key order along with the values.
    EXPECT_EQ(j["last_switch"].dump(), R"({"at":)" + std::to_string(unixOf(kStart)) +
                                           R"(,"from":"https://b.example","to":"https://a.example"})");

    const auto& line = j["lines"][0];
    keys.clear();
    for (auto it = line.begin(); it != line.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"url", "name", "current", "state", "last_ms", "last_at", "buckets"}));
    EXPECT_EQ(line["name"], "主 API");
    EXPECT_EQ(line["current"], true);
    EXPECT_EQ(line["state"], "up");
    EXPECT_EQ(line["last_ms"], 1234);
    EXPECT_EQ(line["last_at"], unixOf(kStart));
    // The last bucket starts at 14:00, the hour of the sample taken at 14:37, and 1234 ms is
    // within the green limit.
    EXPECT_EQ(line["buckets"][23].dump(), R"({"start":)" + std::to_string(unixOf(sys_days{2025y / March / 14} + 14h)) +
                                              R"(,"color":"green","n":1,"ok":1,"fail":0,"p50_ms":1234})");
}

TEST(Monitor, HealthWithoutLinesHasAnEmptyListNotNull) {
    FakeClock clock(kStart);
    Monitor mon({}, Prober{}, clock.fn());
    auto j = nlohmann::ordered_json(mon.Health("", "", false, false));
    // A null would break a reader that loops over the list; a value never assigned serialises as
    // null, so the list has to be written even when empty.
    EXPECT_TRUE(j["lines"].is_array());
    EXPECT_TRUE(j["lines"].empty());
    EXPECT_EQ(j["slot_minutes"], 5);
}

}  // namespace
}  // namespace corvalet::linewatch
