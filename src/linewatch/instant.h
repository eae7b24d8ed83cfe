#pragma once
// A moment as the line monitor and the selector see it: a wall-clock reading for display and
// bucketing, plus, when the moment was read in this process, a monotonic reading. The difference
// of two moments that both carry a monotonic reading is taken on the monotonic clock, so that a
// change of the system time does not make samples look stale or fresh.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace corvalet::linewatch {

using Duration = std::chrono::nanoseconds;

class Instant {
public:
    using WallClock = std::chrono::system_clock;
    using MonoClock = std::chrono::steady_clock;

    // The zero moment: "never" for fields such as the last run or the end of a hold.
    Instant() = default;

    // The system clock now, with both readings.
    static Instant now();
    // A moment given by its wall-clock reading only (injected clocks, moments from elsewhere).
    static Instant fromWall(WallClock::time_point wall);
    static Instant fromUnixSeconds(std::int64_t seconds);

    bool isZero() const { return !set_; }
    WallClock::time_point wall() const { return wall_; }
    bool hasMonotonic() const { return mono_.has_value(); }

    // Whole seconds since the Unix epoch, rounded down.
    std::int64_t unixSeconds() const;
    // Nanoseconds since the Unix epoch.
    std::int64_t unixNanos() const;

    // The moment shifted by d; both readings move.
    Instant add(Duration d) const;

    // this − other: on the monotonic clock when both carry a monotonic reading, else on the wall clock.
    Duration since(const Instant& other) const;
    bool before(const Instant& other) const { return since(other) < Duration::zero(); }
    bool after(const Instant& other) const { return since(other) > Duration::zero(); }

private:
    bool set_ = false;
    WallClock::time_point wall_{};
    std::optional<MonoClock::time_point> mono_;
};

// A replaceable clock; empty means the system clock.
using ClockFn = std::function<Instant()>;

inline Instant readClock(const ClockFn& clock) { return clock ? clock() : Instant::now(); }

}  // namespace corvalet::linewatch
