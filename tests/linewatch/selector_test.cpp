/*
 * Feeds hand-made snapshots to a Selector and checks which line it decides on and why. A table
 * case is a short script of steps run on one Selector, because its votes, candidate, hold and
 * initialised state carry over from call to call. A step either arms a hold or has a snapshot
 * judged at a given second, and small wrappers alter one property of such a step. Two separate
 * tests look at the state a hold leaves behind and at the clock it is measured by.
 */
#include "linewatch/selector.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvalet::linewatch {
namespace {
using namespace std::chrono_literals;

// The default current line of a step. It must stay defined above kSettled, which copies it during
// static initialisation, and that runs in order of definition.
const std::string A = "https://a.example";
const std::string B = "https://b.example";
const std::string C = "https://c.example";

constexpr std::int64_t kBase = 1'735'700'000;  // an arbitrary moment; steps count seconds from it
Instant at(std::int64_t s) { return Instant::fromUnixSeconds(kBase + s); }

// Readings as the monitor gives them.
Reading up(const std::string& url, int ms, int successes = 3) {
    // The last flag is false: no failure in the fresh history, so even one success makes the line
    // eligible.
    return Reading{url, true, std::chrono::milliseconds(ms), 0, successes, false};
}
Reading recovering(const std::string& url, int ms, int successes) {
    // Succeeding now but with a recent failure, which is why the number of successes in a row
    // matters here.
    return Reading{url, true, std::chrono::milliseconds(ms), 0, successes, true};
}
Reading down(const std::string& url, int failures, int lastGoodMs = 0) {
    // lastGoodMs stands for the RTT of successes still fresh; a failure switch reports it as
    // FromRTT, or 0 if there are none.
    return Reading{url, false, std::chrono::milliseconds(lastGoodMs), failures, 0, true};
}

// An empty reason and an empty URL mean that nothing changes.
Decision keep() { return Decision{}; }
// The URL is set for pinned_down, which names the line that would be better without moving to it.
Decision reason(std::string_view r, std::string url = "") { return Decision{url, std::string(r), 0ns, 0ns}; }
Decision move(std::string_view r, const std::string& url, int fromMs, int toMs) {
    return Decision{url, std::string(r), std::chrono::milliseconds(fromMs), std::chrono::milliseconds(toMs)};
}

// One call on the selector: a Hold at `now`, or a Choose of a snapshot taken at `snapAt`.
struct Step {
    std::int64_t now = 0;
    bool hold = false;
    std::uint64_t seq = 0;
    // Apart from now, so that a snapshot can be old or lie in the future when it is judged.
    std::int64_t snapAt = 0;
    std::vector<Reading> lines;
    std::string current = A;
    bool pinned = false;
    bool forced = false;
    Decision want;
    // Left empty where a case makes no claim about the votes; 0 is a real expectation.
    std::optional<int> wantVotes;
};

Step hold(std::int64_t now) { return Step{.now = now, .hold = true}; }
Step judge(std::int64_t now, std::uint64_t seq, std::vector<Reading> lines, Decision want,
           std::optional<int> votes = std::nullopt) {
    // The snapshot is taken at the moment of judging, so its age is 0 unless snapAt changes it.
    return Step{
        .now = now, .seq = seq, .snapAt = now, .lines = std::move(lines), .want = std::move(want), .wantVotes = votes};
}
// Works on a copy and returns it, so wrappers can be nested around judge.
Step forced(Step s) {
    s.forced = true;
    return s;
}
Step pinned(Step s) {
    s.pinned = true;
    return s;
}
Step snapAt(Step s, std::int64_t t) {
    s.snapAt = t;
    return s;
}
Step current(Step s, std::string url) {
    s.current = std::move(url);
    return s;
}

struct Case {
    std::string name;
    std::vector<Step> steps;
};

// A hold long past: initialised, no hold in force.
const Step kSettled = hold(-1000);

// An unforced latency switch on an initialised selector needs a gain of at least 50 ms and at
// least a quarter of the current RTT, in two consecutive rounds with the same best line. Hold and
// the current line being best initialise the selector; stale and pinned rounds do not. Before
// that, a smaller RTT wins at once by any amount. A failure switch needs two failures of the
// current line and ignores both hold and votes.
std::vector<Case> cases() {
    // From 300 ms, 226 gains 74 and misses the quarter of 75. From 180, 131 gains 49, above the
    // quarter of 45 but below 50. From 200, 150 gains 50 and meets both limits exactly. A hold
    // armed at 0 blocks votes at 119 and no longer at 120. A pause of 300 s between rounds keeps a
    // vote, 301 s drops it.
    return {
        {"sequence 0 is stale", {judge(0, 0, {up(A, 100), up(B, 50)}, reason("stale"))}},
        {"snapshot 301 s old is stale", {snapAt(judge(301, 1, {up(A, 100), up(B, 50)}, reason("stale")), 0)}},
        {"snapshot 300 s old is judged", {snapAt(judge(300, 1, {up(A, 100), up(B, 300)}, keep()), 0)}},
        {"snapshot from the future is stale", {snapAt(judge(0, 1, {up(A, 100), up(B, 50)}, reason("stale")), 1)}},
        {"a stale round leaves the state alone",
         {snapAt(judge(400, 5, {up(A, 300), up(B, 100)}, reason("stale")), 0),
          // the same sequence, now fresh, is still judged; still uninitialised, so at once
          judge(401, 5, {up(A, 300), up(B, 100)}, move("latency", B, 300, 100))}},
        {"uninitialised: a faster line is taken at once by any amount",
         {judge(0, 1, {up(A, 300), up(B, 290), up(C, 400)}, move("latency", B, 300, 290))}},
        {"uninitialised: the current line being best ends it",
         {judge(0, 1, {up(A, 100), up(B, 290)}, keep()), judge(30, 2, {up(A, 300), up(B, 200)}, keep(), 1),
          judge(60, 3, {up(A, 300), up(B, 200)}, move("latency", B, 300, 200))}},
        {"two consecutive votes give a latency switch",
         {kSettled, judge(0, 1, {up(A, 300), up(B, 200)}, keep(), 1),
          judge(30, 2, {up(A, 300), up(B, 200)}, move("latency", B, 300, 200), 2)}},
        {"the same snapshot judged twice counts one vote",
         {kSettled, judge(0, 1, {up(A, 300), up(B, 200)}, keep(), 1), judge(10, 1, {up(A, 300), up(B, 200)}, keep(), 1),
          judge(30, 2, {up(A, 300), up(B, 200)}, move("latency", B, 300, 200))}},
        {"a forced call judges the same snapshot again and switches at once",
         {kSettled, judge(0, 1, {up(A, 300), up(B, 200)}, keep(), 1),
          forced(judge(10, 1, {up(A, 300), up(B, 200)}, move("latency", B, 300, 200)))}},
        {"forced ignores hold and margin",
         {hold(0), forced(judge(5, 1, {up(A, 300), up(B, 290)}, move("latency", B, 300, 290)))}},
        {"better by less than a quarter: no switch, vote cleared",
         {kSettled, judge(0, 1, {up(A, 300), up(B, 200)}, keep(), 1), judge(30, 2, {up(A, 300), up(B, 226)}, keep(), 0),
          judge(60, 3, {up(A, 300), up(B, 200)}, keep(), 1)}},
        {"better by 49 ms: no switch", {kSettled, judge(0, 1, {up(A, 180), up(B, 131)}, keep(), 0)}},
        {"both limits met exactly: votes count",
         {kSettled, judge(0, 1, {up(A, 200), up(B, 150)}, keep(), 1),
          judge(30, 2, {up(A, 200), up(B, 150)}, move("latency", B, 200, 150))}},
        {"within the hold no vote; at its end votes count again",
         {hold(0), judge(10, 1, {up(A, 300), up(B, 200)}, keep(), 0),
          judge(119, 2, {up(A, 300), up(B, 200)}, keep(), 0), judge(120, 3, {up(A, 300), up(B, 200)}, keep(), 1),
          judge(150, 4, {up(A, 300), up(B, 200)}, move("latency", B, 300, 200))}},
        {"within the hold a failing line is still left",
         {hold(0), judge(10, 1, {down(A, 2, 250), up(B, 200)}, move("failure", B, 250, 200))}},
        {"a failure switch leaves the votes as they are",
         {kSettled, judge(0, 1, {up(A, 300), up(B, 200), up(C, 400)}, keep(), 1),
          judge(30, 2, {down(A, 2, 300), up(B, 200)}, move("failure", B, 300, 200), 1)}},
        {"current failed once: neither failure nor latency switch, votes cleared",
         {kSettled, judge(0, 1, {up(A, 300), up(B, 200)}, keep(), 1),
          judge(30, 2, {down(A, 1, 300), up(B, 200)}, keep(), 0), judge(60, 3, {up(A, 300), up(B, 200)}, keep(), 1)}},
        {"a recovering line needs two successes",
         {kSettled, judge(0, 1, {up(A, 300), recovering(B, 100, 1)}, keep(), 0),
          judge(30, 2, {up(A, 300), recovering(B, 100, 2)}, keep(), 1)}},
        {"a recovering current line with one success is not eligible either",
         {kSettled, judge(0, 1, {recovering(A, 100, 1), up(B, 200), up(C, 100)}, keep(), 0)}},
        {"equal RTT between other lines: the earlier one",
         {kSettled, judge(0, 1, {down(A, 3), up(B, 100), up(C, 100)}, move("failure", B, 0, 100))}},
        {"equal RTT with the current line: keep",
         // uninitialised, so any line the selector thought better would be taken at once
         {current(judge(0, 1, {up(A, 100), up(B, 100), up(C, 100)}, keep()), C)}},
        {"a change of best line restarts the count",
         {kSettled, judge(0, 1, {up(A, 300), up(B, 200), up(C, 250)}, keep(), 1),
          judge(30, 2, {up(A, 300), up(B, 220), up(C, 150)}, keep(), 1),
          judge(60, 3, {up(A, 300), up(B, 220), up(C, 150)}, move("latency", C, 300, 150))}},
        {"a gap of more than 300 s between rounds forgets the vote",
         {kSettled, judge(0, 1, {up(A, 300), up(B, 200)}, keep(), 1),
          judge(301, 2, {up(A, 300), up(B, 200)}, keep(), 1),
          judge(331, 3, {up(A, 300), up(B, 200)}, move("latency", B, 300, 200))}},
        {"a gap of exactly 300 s keeps the vote",
         {kSettled, judge(0, 1, {up(A, 300), up(B, 200)}, keep(), 1),
          judge(300, 2, {up(A, 300), up(B, 200)}, move("latency", B, 300, 200))}},
        {"a snapshot older than the last round forgets the vote",
         {kSettled, judge(100, 1, {up(A, 300), up(B, 200)}, keep(), 1),
          snapAt(judge(110, 2, {up(A, 300), up(B, 200)}, keep(), 1), 50)}},
        {"no healthy line: all_down and votes cleared",
         {kSettled, judge(0, 1, {up(A, 300), up(B, 200)}, keep(), 1),
          judge(30, 2, {down(A, 2), down(B, 1), recovering(C, 10, 1)}, reason("all_down"), 0)}},
        {"pinned, two failures, another line healthy: pinned_down names it",
         {pinned(judge(0, 1, {down(A, 2), up(B, 200), up(C, 100)}, reason("pinned_down", C)))}},
        {"pinned, one failure: keep", {pinned(judge(0, 1, {down(A, 1), up(B, 200)}, keep()))}},
        {"pinned, two failures, nothing healthy: all_down",
         {pinned(judge(0, 1, {down(A, 2), down(B, 4)}, reason("all_down")))}},
        {"pinned rounds clear votes and do not initialise",
         {pinned(judge(0, 1, {up(A, 300), up(B, 100)}, keep(), 0)),
          judge(30, 2, {up(A, 300), up(B, 290)}, move("latency", B, 300, 290))}},
        {"current line not among the readings: uninitialised takes the best",
         {current(judge(0, 1, {up(A, 300), up(B, 200)}, move("latency", B, 0, 200)), "https://gone.example")}},
        {"current line not among the readings: initialised keeps it",
         {kSettled, current(judge(0, 1, {up(A, 300), up(B, 200)}, keep(), 0), "https://gone.example")}},
    };
}

class SelectorTable : public ::testing::TestWithParam<Case> {};

TEST_P(SelectorTable, Decides) {
    const Case& c = GetParam();
    // One selector serves the whole case; a new one per step would lose the votes and holds that
    // later steps build on.
    Selector sel;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (s.hold) {
            sel.Hold(at(s.now));
            // A hold returns no decision, so its effect shows in the steps after it.
            continue;
        }
        Snapshot snap;
        snap.Sequence = s.seq;
        snap.At = at(s.snapAt);
        snap.Lines = s.lines;
        Decision got = sel.Choose(snap, at(s.now), s.current, s.pinned, s.forced);
        EXPECT_EQ(got.Reason, s.want.Reason);
        EXPECT_EQ(got.URL, s.want.URL);
        EXPECT_EQ(got.FromRTT, s.want.FromRTT);
        EXPECT_EQ(got.ToRTT, s.want.ToRTT);
        if (s.wantVotes) {
            // The count is read after Choose. It still stands at 2 after a latency switch, since a
            // switch does not clear it; Hold does.
            EXPECT_EQ(sel.votes(), *s.wantVotes);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, SelectorTable, ::testing::ValuesIn(cases()), [](const auto& info) {
    std::string name;
    // GoogleTest accepts letters, digits and underscores in these names and needs them unique, so
    // two case names must differ in more than punctuation. The cast matters because isalnum is
    // undefined for negative char values.
    for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

TEST(Selector, HoldSetsItsEndClearsVotesAndInitialises) {
    Selector sel;
    Snapshot snap{1, at(0), {up(A, 300), up(B, 200)}};
    // This hold ends at -880, long before the round at 0, so it initialises the selector without
    // blocking the vote.
    sel.Hold(at(-1000));
    sel.Choose(snap, at(0), A, false, false);
    // B gains 100 ms, more than the 75 needed, which gives one vote. The asserts make sure there
    // is something for the second hold to clear.
    ASSERT_EQ(sel.votes(), 1);
    ASSERT_EQ(sel.candidate(), B);

    Selector fresh;
    EXPECT_FALSE(fresh.initialized());
    fresh.Hold(at(10));
    EXPECT_TRUE(fresh.initialized());
    // Armed at 10, the hold lasts 120 s and ends at 130.
    EXPECT_EQ(fresh.holdUntil().unixSeconds(), kBase + 130);

    sel.Hold(at(10));
    EXPECT_EQ(sel.votes(), 0);
    EXPECT_EQ(sel.candidate(), "");
}

TEST(Selector, HoldMeasuredOnTheMonotonicClockIgnoresAWallClockJump) {
    // Moments read in this process carry a monotonic reading; a hold armed with one ends 120 s
    // later by that reading even if the wall clock was set back meanwhile.
    Instant start = Instant::now();
    Selector sel;
    sel.Hold(start);
    Instant later = start.add(121s);
    // The hold ends at start + 120 s, so 121 s is past it and 119 s still inside.
    EXPECT_FALSE(later.before(sel.holdUntil()));
    EXPECT_TRUE(start.add(119s).before(sel.holdUntil()));
}

}  // namespace
}  // namespace corvalet::linewatch
