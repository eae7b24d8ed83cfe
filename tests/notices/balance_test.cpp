/*
 * Tests the pure functions under the notice store: yuan to whole fen, fen to an alert level from 0
 * (enough) to 3 (empty), the level kept while a balance recovers, and the alert texts. It also
 * covers the account ids, which are ordered by number, and the conversion between times and their
 * text form. No test here touches a file or shares state with another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "notices/account_ids.h"
#include "notices/balance.h"
#include "notices/notice_time.h"

namespace corvalet::notices {
namespace {

// For example 2.006 yuan is 200.6 fen and becomes 201, while -0.005 yuan is -0.5 fen and becomes
// -1. Amounts beyond 1e12 yuan either way, NaN and infinity give no value.
TEST(BalanceTest, FenRoundsHalfAwayFromZeroAndRefusesImplausibleBalances) {
    struct Case {
        double yuan;
        std::optional<std::int64_t> fen;
    } cases[] = {
        {2.006, 201},
        {-0.004, 0},
        {-0.005, -1},
        {0.005, 1},
        {5.0, 500},
        {10, 1000},
        {1e12, 100000000000000},
        {1e12 + 1, std::nullopt},
        {-1e12 - 1, std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(toFen(c.yuan), c.fen) << c.yuan;
}

// Each limit belongs to the worse level: 500 fen is already level 1, 200 is level 2 and 0 is level
// 3.
TEST(BalanceTest, LevelsFollowTheBoundaries) {
    struct Case {
        std::int64_t fen;
        int level;
    } cases[] = {{100000, 0}, {501, 0}, {500, 1}, {201, 1}, {200, 2}, {1, 2}, {0, 3}, {-250, 3}};
    for (const auto& c : cases) EXPECT_EQ(levelOf(c.fen), c.level) << c.fen;
}

// 299 fen alone is level 1, but a stored level 2 holds until 300. Once past its own recovery point
// the level is simply that of the balance, so 599 goes from 2 straight to 0 although a stored 1
// would stay. A fall takes effect at once, as with 150 from level 1.
TEST(BalanceTest, KeptLevelLeavesARaisedLevelOnlyPastItsRecoveryPoint) {
    struct Case {
        int stored;
        std::int64_t fen;
        int kept;
    } cases[] = {
        {3, 99, 3},  {3, 100, 2},  {3, 250, 1}, {3, 700, 0},  // out of empty at ¥1.00
        {2, 299, 2}, {2, 300, 1},  {2, 450, 1}, {2, 599, 0},  // out of critical at ¥3.00
        {1, 599, 1}, {1, 600, 0},  {1, 150, 2}, {0, 0, 3},    // out of low at ¥6.00
        {0, 450, 1}, {0, 1000, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(keptLevel(c.stored, c.fen), c.kept) << c.stored << " " << c.fen;
}

TEST(BalanceTest, BodyShowsYuanWithTwoDecimals) {
    EXPECT_EQ(balanceBody(150), "当前余额 ¥1.50，请及时补充余额，以免影响使用。");
    EXPECT_EQ(balanceBody(0), "当前余额 ¥0.00，请及时补充余额，以免影响使用。");
    // -5 fen has no whole yuan, so the minus sign has to be written separately from the zero.
    EXPECT_EQ(balanceBody(-5), "当前余额 ¥-0.05，请及时补充余额，以免影响使用。");
    EXPECT_STREQ(levelText(1).kind, "balance-low");
    EXPECT_STREQ(levelText(2).title, "余额不足");
    EXPECT_STREQ(levelText(3).kind, "balance-empty");
}

// The number must fit a signed 64-bit integer, whose largest value is 9223372036854775807, and
// have no sign, leading zero or trailing space.
TEST(AccountIDTest, ValidityAndOrder) {
    struct Case {
        const char* id;
        bool valid;
    } cases[] = {
        {"n:1", true},
        {"n:9223372036854775807", true},
        {"n:17", true},
        {"n:0", false},
        {"n:01", false},
        {"n:9223372036854775808", false},
        {"n:10000000000000000000", false},
        {"n:", false},
        {"1", false},
        {"local:3", false},
        {"n:-1", false},
        {"N:1", false},
        {"n:1 ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ValidAccountID(c.id), c.valid) << c.id;
    // Compared as text, n:10 would sort before n:9.
    EXPECT_TRUE(laterID("n:10", "n:9"));
    EXPECT_FALSE(laterID("n:9", "n:10"));
    EXPECT_TRUE(laterID("n:2", "n:1"));
    EXPECT_FALSE(laterID("n:2", "n:2"));
    EXPECT_TRUE(laterID("n:1", ""));
}

TEST(NoticeTimeTest, RoundTripAndZones) {
    EXPECT_EQ(formatTime(kZeroTime), "0001-01-01T00:00:00Z");
    EXPECT_EQ(parseTime("0001-01-01T00:00:00Z"), kZeroTime);
    auto t = parseTime("2025-03-14T09:30:15.25+08:00");
    ASSERT_TRUE(t);
    EXPECT_EQ(formatTime(*t), "2025-03-14T01:30:15.25Z");
    EXPECT_EQ(parseTime(formatTime(*t)), t);
    // The extra nanosecond is finer than the resolution a parsed time keeps, so both texts give
    // the same value.
    EXPECT_EQ(parseTime("2025-03-14T01:30:15.250000001Z"), t);
    // The shape is right but the day does not exist, so the calendar is checked too.
    EXPECT_FALSE(parseTime("2025-02-30T00:00:00Z"));
    EXPECT_FALSE(parseTime("yesterday"));
    EXPECT_FALSE(parseTime(""));
}

}  // namespace
}  // namespace corvalet::notices
