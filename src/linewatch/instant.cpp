/*
 * Creates and shifts moments and measures between them, keeping the monotonic reading optional
 * throughout. Only now() takes one, so moments built from wall time are compared by wall time.
 */
#include "linewatch/instant.h"

namespace corvalet::linewatch {

Instant Instant::now() {
    Instant t;
    t.set_ = true;
    t.wall_ = WallClock::now();
    t.mono_ = MonoClock::now();
    return t;
}

Instant Instant::fromWall(WallClock::time_point wall) {
    Instant t;
    t.set_ = true;
    t.wall_ = wall;
    return t;
}

Instant Instant::fromUnixSeconds(std::int64_t seconds) {
    return fromWall(
        WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(std::chrono::seconds(seconds))));
}

std::int64_t Instant::unixNanos() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(wall_.time_since_epoch()).count();
}

std::int64_t Instant::unixSeconds() const {
    // Floor rounds down before the epoch too: -1.5 s gives -2, where a plain cast would give -1.
    return std::chrono::floor<std::chrono::seconds>(wall_.time_since_epoch()).count();
}

Instant Instant::add(Duration d) const {
    Instant t = *this;
    // Shifting the zero moment yields a set one, counted from the epoch.
    t.set_ = true;
    t.wall_ += std::chrono::duration_cast<WallClock::duration>(d);
    if (mono_) t.mono_ = *mono_ + std::chrono::duration_cast<MonoClock::duration>(d);
    return t;
}

Duration Instant::since(const Instant& other) const {
    if (mono_ && other.mono_) return std::chrono::duration_cast<Duration>(*mono_ - *other.mono_);
    return std::chrono::duration_cast<Duration>(wall_ - other.wall_);
}

}  // namespace corvalet::linewatch
