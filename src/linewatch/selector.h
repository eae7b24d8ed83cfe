#pragma once
// The line selector: judges a Snapshot and says whether the taken-over tools should move to
// another line, and why. It leaves a failing line at once, but a merely slower one only after
// two consecutive votes for the same better line, by a clear margin, and not within two minutes
// of the last change. It switches nothing itself. Not safe for concurrent use: the routing loop's
// lock serialises every Choose and Hold.

#include <cstdint>
#include <string>
#include <string_view>

#include "linewatch/instant.h"
#include "linewatch/snapshot.h"

namespace corvalet::linewatch {

// Reasons of a Decision.
inline constexpr std::string_view kReasonStale = "stale";
inline constexpr std::string_view kReasonPinnedDown = "pinned_down";
inline constexpr std::string_view kReasonFailure = "failure";
inline constexpr std::string_view kReasonLatency = "latency";
inline constexpr std::string_view kReasonAllDown = "all_down";

// No latency switch for this long after a change of line.
inline constexpr Duration kHoldTime = std::chrono::seconds(120);
// A snapshot older than this is stale; votes do not carry over a longer gap between rounds.
inline constexpr Duration kMaxSnapshotAge = std::chrono::seconds(300);
// A latency switch needs the better line to be faster by at least this much...
inline constexpr Duration kLatencyMargin = std::chrono::milliseconds(50);
// ...and consecutive votes for it.
inline constexpr int kVotesNeeded = 2;

struct Decision {
    std::string URL;      // target line; empty when none
    std::string Reason;   // one of the reasons above, or empty: keep the line, nothing to report
    Duration FromRTT{0};  // current line's RTT ("failure", "latency")
    Duration ToRTT{0};    // target line's RTT ("failure", "latency")
    bool operator==(const Decision&) const = default;
};

class Selector {
public:
    // forced: the user asked for an immediate re-evaluation (re-probe, automatic selection
    // turned back on); false for the periodic loop and the health view.
    Decision Choose(const Snapshot& snapshot, const Instant& now, std::string_view currentURL, bool pinned,
                    bool forced);
    // Starts a 120-second hold from now and forgets the votes. Called after every change of line.
    void Hold(const Instant& now);

    // Read-only views of the state, for the routing loop's diagnostics and for tests.
    const std::string& candidate() const { return candidate_; }
    int votes() const { return votes_; }
    bool initialized() const { return initialized_; }
    const Instant& holdUntil() const { return holdUntil_; }

private:
    void clearVotes() {
        candidate_.clear();
        votes_ = 0;
    }

    std::uint64_t sequence_ = 0;  // Sequence of the last snapshot that started a round
    std::string candidate_;       // line collecting votes for a latency switch
    int votes_ = 0;
    bool initialized_ = false;  // until then a better line is taken at once
    Instant holdUntil_;         // zero: no hold
    Instant lastRound_;         // At of the last judged snapshot; zero at first
};

}  // namespace corvalet::linewatch
