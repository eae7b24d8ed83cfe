/*
 * Checks the time formats by printing one fixed moment under different TZ settings, and the log
 * timestamp by its shape, since it shows the current time.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "base/log.h"

namespace corvalet::base {
namespace {

// 2025-03-14 09:30:15 UTC
const auto kMoment = std::chrono::system_clock::from_time_t(1741944615);

// TZ belongs to the whole process, so TearDown clears it for later tests. The C library must be
// told to reread it after each change.
class WithZone : public ::testing::Test {
protected:
    void setZone(const char* tz) {
#ifdef _WIN32
        ::_putenv_s("TZ", tz);
        ::_tzset();
#else
        ::setenv("TZ", tz, 1);
        ::tzset();
#endif
    }
    void TearDown() override {
#ifdef _WIN32
        ::_putenv_s("TZ", "");
        ::_tzset();
#else
        ::unsetenv("TZ");
        ::tzset();
#endif
    }
};

TEST_F(WithZone, Rfc3339UsesZOrTheOffset) {
    setZone("UTC0");
    EXPECT_EQ(rfc3339Local(kMoment), "2025-03-14T09:30:15Z");
    // POSIX zone strings count westwards: "CST-8" is eight hours ahead of UTC, and "NST+3:30"
    // below is behind, turning 09:30 into 06:00.
    setZone("CST-8");
    EXPECT_EQ(rfc3339Local(kMoment), "2025-03-14T17:30:15+08:00");
    setZone("NST+3:30");
    EXPECT_EQ(rfc3339Local(kMoment), "2025-03-14T06:00:15-03:30");
}

TEST_F(WithZone, CompactStampIsLocal) {
    setZone("CST-8");
    EXPECT_EQ(compactStamp(kMoment), "20250314-173015");
}

TEST(Log, TimestampHasDateAndTime) {
    EXPECT_TRUE(std::regex_match(logTimestamp(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})")))
        << logTimestamp();
}

}  // namespace
}  // namespace corvalet::base
