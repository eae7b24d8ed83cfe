/*
 * Checks how a moment keeps a wall-clock and a monotonic reading and which of the two decides a
 * comparison. Moments from now() carry both, and adding a duration shifts both; one built by
 * fromWall has no monotonic part, so comparing it falls back to the wall clock.
 */
#include "linewatch/instant.h"

#include <gtest/gtest.h>

namespace corvalet::linewatch {
namespace {
using namespace std::chrono_literals;

TEST(Instant, ZeroUntilSet) {
    EXPECT_TRUE(Instant().isZero());
    EXPECT_FALSE(Instant::now().isZero());
    EXPECT_FALSE(Instant::fromUnixSeconds(0).isZero()) << "the Unix epoch is a real moment";
}

TEST(Instant, DifferencesUseTheMonotonicReadingWhenBothHaveOne) {
    const Instant a = Instant::now();
    const Instant b = a.add(1500ms);
    EXPECT_TRUE(b.hasMonotonic());
    EXPECT_EQ(b.since(a), 1500ms);
    EXPECT_EQ(a.since(b), -1500ms);
    EXPECT_TRUE(a.before(b));
    EXPECT_TRUE(b.after(a));
    EXPECT_EQ(b.unixNanos() - a.unixNanos(), 1'500'000'000);

    // A moment known only by its wall-clock reading is compared on the wall clock.
    const Instant wallOnly = Instant::fromWall(a.wall() + 10s);
    EXPECT_FALSE(wallOnly.hasMonotonic());
    EXPECT_EQ(wallOnly.since(a), 10s);
}

TEST(Instant, UnixSecondsRoundDown) {
    EXPECT_EQ(Instant::fromUnixSeconds(1'700'000'000).add(999ms).unixSeconds(), 1'700'000'000);
    // The sum is -0.5 s, which floors to -1; cutting toward zero would give 0.
    EXPECT_EQ(Instant::fromUnixSeconds(-1).add(500ms).unixSeconds(), -1);
}

TEST(Instant, ReadClockFallsBackToTheSystemClock) {
    const Instant fixed = Instant::fromUnixSeconds(42);
    EXPECT_EQ(readClock([&] { return fixed; }).unixSeconds(), 42);
    // An empty function selects the system clock, whose moments carry a monotonic reading.
    const Instant sys = readClock({});
    EXPECT_TRUE(sys.hasMonotonic());
    EXPECT_GT(sys.unixSeconds(), 1'600'000'000);
}

}  // namespace
}  // namespace corvalet::linewatch
