#include "linewatch/selector.h"

namespace corvalet::linewatch {
namespace {

// A line that failed within the fresh window must have succeeded twice in a row since.
bool eligible(const Reading& r) { return r.OK && !(r.Recovering && r.Successes < 2); }

}  // namespace

Decision Selector::Choose(const Snapshot& snapshot, const Instant& now, std::string_view currentURL, bool pinned,
                          bool forced) {
    // 1. Too old, from the future, or from before the first probe run: nothing to judge.
    if (snapshot.Sequence == 0 || snapshot.At.isZero()) return Decision{.Reason = std::string(kReasonStale)};
    const Duration age = now.since(snapshot.At);
    if (age > kMaxSnapshotAge || age < Duration::zero()) return Decision{.Reason = std::string(kReasonStale)};

    // 2. The periodic loop judges every probe run once.
    if (!forced && snapshot.Sequence == sequence_) return Decision{};

    // 3. A new round; votes do not survive a long gap between judged runs.
    if (!lastRound_.isZero()) {
        const Duration gap = snapshot.At.since(lastRound_);
        if (gap > kMaxSnapshotAge || gap < Duration::zero()) clearVotes();
    }
    lastRound_ = snapshot.At;
    sequence_ = snapshot.Sequence;

    // 4. The current reading and the best eligible line.
    Reading current;  // all zero when the current line is not among the readings
    bool haveCurrent = false;
    const Reading* best = nullptr;
    for (const auto& r : snapshot.Lines) {
        const bool isCurrent = r.URL == currentURL;
        if (isCurrent && !haveCurrent) {
            current = r;
            haveCurrent = true;
        }
        if (!eligible(r)) continue;
        if (best == nullptr || r.RTT < best->RTT || (r.RTT == best->RTT && isCurrent && best->URL != currentURL)) {
            best = &r;
        }
    }
    const bool bestIsCurrent = best != nullptr && best->URL == currentURL;

    // 5. Pinned: only report, never switch.
    if (pinned) {
        clearVotes();
        if (current.Failures < 2) return Decision{};
        if (best != nullptr && !bestIsCurrent)
            return Decision{.URL = best->URL, .Reason = std::string(kReasonPinnedDown)};
        return Decision{.Reason = std::string(kReasonAllDown)};
    }

    // 6. Automatic selection.
    if (best == nullptr) {
        clearVotes();
        return Decision{.Reason = std::string(kReasonAllDown)};
    }
    if (bestIsCurrent) {
        initialized_ = true;
        clearVotes();
        return Decision{};
    }
    auto switchTo = [&](std::string_view reason) {
        return Decision{.URL = best->URL, .Reason = std::string(reason), .FromRTT = current.RTT, .ToRTT = best->RTT};
    };
    if (current.Failures >= 2) return switchTo(kReasonFailure);
    if (forced || !initialized_) return switchTo(kReasonLatency);

    const bool qualifies = current.OK && !now.before(holdUntil_) && current.RTT - best->RTT >= kLatencyMargin &&
                           best->RTT.count() <= current.RTT.count() * 3 / 4;
    if (!qualifies) {
        clearVotes();
        return Decision{};
    }
    if (candidate_ != best->URL) {
        candidate_ = best->URL;
        votes_ = 0;
    }
    ++votes_;
    if (votes_ < kVotesNeeded) return Decision{};
    return switchTo(kReasonLatency);
}

void Selector::Hold(const Instant& now) {
    holdUntil_ = now.add(kHoldTime);
    clearVotes();
    initialized_ = true;
}

}  // namespace corvalet::linewatch
