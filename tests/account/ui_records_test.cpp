/*
 * Checks how account data turns into the records the page reads, and how those records look as
 * JSON. A fetched overview becomes a usage summary with a daily average and an estimate of the
 * days left; keys and a session snapshot become key rows and a status. The current time is passed
 * in as an argument, so results that depend on the weekday can be pinned to fixed dates. Expected
 * timestamps go through the same local-time formatter as the code under test, which keeps the
 * tests independent of the machine's time zone.
 */
#include "account/ui_records.h"

#include <gtest/gtest.h>

#include <ctime>

#include "account/bound_methods.h"
#include "base/timefmt.h"

namespace corvalet::account {
namespace {

using nlohmann::json;

// Noon local time on the given day.
std::chrono::system_clock::time_point localNoon(int year, int month, int day) {
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so 12 March 2025 is stored as 125, 2, 12.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = 12;
    // A negative value lets mktime work out whether summer time applies on that day. Noon leaves
    // hours of room on both sides, so an hour's shift could not change the weekday.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(SummaryFromOverview, WeekAverageAndDaysRemaining) {
    struct Case {
        const char* name;
        int day;  // March 2025: the 10th is a Monday
        double weekCost;
        std::optional<double> balance;
        double avg;
        // None means there is no spending to divide by, which differs from the 0 that a missing
        // balance gives.
        std::optional<std::int64_t> days;
        double balanceOut;
    };
    // The average divides the week's cost by the days from Monday up to and including today:
    // Wednesday 30 / 3 = 10, Monday 7 / 1 = 7, Sunday 70 / 7 = 10. The days left are balance /
    // average with the fraction dropped: 20 / 7 gives 2, 25 / 10 gives 2, and on Thursday the 13th
    // 12 / 4 = 3, then 10 / 3 gives 3.
    std::vector<Case> cases = {
        {"wednesday", 12, 30, 100, 10, 10, 100},
        {"wednesday, nothing spent", 12, 0, 100, 0, std::nullopt, 100},
        {"monday", 10, 7, 20, 7, 2, 20},
        {"sunday counts seven", 16, 70, 25, 10, 2, 25},
        {"no balance sent", 12, 30, std::nullopt, 10, 0, 0},
        {"cut towards zero", 13, 12, 10, 3, 3, 10},
    };
    for (const auto& c : cases) {
        Overview ov;
        ov.Week.Cost = c.weekCost;
        // Today's cost stays 1.5 even where the week's cost is 0 and the average must be 0, so it
        // is seen to be passed through without entering the average.
        ov.Today.Cost = 1.5;
        ov.Balance = c.balance;
        auto now = localNoon(2025, 3, c.day);
        Summary s = summaryFromOverview(ov, now);
        EXPECT_DOUBLE_EQ(s.Prepaid.Last7dAvgDailyUSD, c.avg) << c.name;
        EXPECT_EQ(s.Prepaid.EstimatedDaysRemaining, c.days) << c.name;
        EXPECT_DOUBLE_EQ(s.Prepaid.BalanceUSD, c.balanceOut) << c.name;
        EXPECT_DOUBLE_EQ(s.Prepaid.TodayUSD, 1.5) << c.name;
        EXPECT_DOUBLE_EQ(s.Prepaid.Last7dUSD, c.weekCost) << c.name;
        // FetchedAt is not set in these cases, so the summary falls back to the time passed in.
        EXPECT_EQ(s.AsOf, base::rfc3339Local(now)) << c.name;
    }
}

TEST(SummaryFromOverview, AsOfIsWhenTheOverviewWasFetched) {
    Overview ov;
    ov.Balance = 5;
    // Eleven days lie between the fetch and the time passed in, so the two cannot be mistaken for
    // each other.
    ov.FetchedAt = localNoon(2025, 3, 1);
    Summary s = summaryFromOverview(ov, localNoon(2025, 3, 12));
    EXPECT_EQ(s.AsOf, base::rfc3339Local(*ov.FetchedAt));
}

TEST(UiRecordsJson, MembersAsThePageReadsThem) {
    Overview ov;
    ov.Balance = 100;
    ov.Week.Cost = 30;
    ov.Today.Cost = 2;
    auto now = localNoon(2025, 3, 12);
    json summary = summaryFromOverview(ov, now);
    // Both sides are compared as JSON values, so neither member order nor 100 against 100.0
    // matters. The 12th is a Wednesday: 30 / 3 = 10 a day, and 100 / 10 = 10 days.
    EXPECT_EQ(summary, json::parse(R"({"currency":"CNY","mode":"prepaid","as_of":")" + base::rfc3339Local(now) +
                                   R"(","feature_enabled":true,"subscription":null,"prepaid":{"balance_usd":100.0,)"
                                   R"("today_usd":2.0,"last_7d_usd":30.0,"last_7d_avg_daily_usd":10.0,)"
                                   R"("estimated_days_remaining":10}})"));

    // A key row keeps its unset members, as an empty string or null, whereas the status records
    // below leave empty ones out.
    EXPECT_EQ(
        json(APIKey{"7", "main", "cv-full", "active"}),
        json::parse(
            R"({"id":"7","name":"main","key":"cv-full","status":"active","group_name":"","rate_multiplier":null})"));
    EXPECT_EQ(json(StatusInfo{"idle"}), json::parse(R"({"state":"idle"})"));
    EXPECT_EQ(json(StatusInfo{"connected", "", "", "a@b.c", "main"}),
              json::parse(R"({"state":"connected","email":"a@b.c","key_name":"main"})"));
    EXPECT_EQ(json(loggedOutStatus("登录已失效，请重新登录")),
              json::parse(R"({"state":"logged_out","error":"登录已失效，请重新登录"})"));
    EXPECT_EQ(
        json(defaultFeatures()),
        json::parse(R"({"usage_card_enabled":true,"toast_thresholds":{"warning_percent":80,"critical_percent":95,)"
                    R"("prepaid_low_balance_usd":5,"prepaid_critical_balance_usd":2}})"));

    // Limits that are not set are still written, as null, so the page finds all three members
    // whichever are in use.
    SubscriptionUsage sub;
    sub.Daily = UsageLimit{1, 2};
    EXPECT_EQ(
        json(sub),
        json::parse(
            R"({"expires_at":"","limits":{"daily":{"used_usd":1.0,"cap_usd":2.0},"weekly":null,"monthly":null}})"));
}

TEST(UiRecords, KeysAndStatusFromTheSession) {
    KeyView revealed;
    revealed.ID = "1";
    revealed.Name = "a";
    revealed.Preview = "cv-****abcd";
    revealed.Active = true;
    revealed.Key = "cv-full";
    KeyView masked = revealed;
    masked.ID = "2";
    masked.Key = "";
    masked.Active = false;
    auto keys = toAPIKeys({revealed, masked});
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].Key, "cv-full");
    EXPECT_EQ(keys[0].Status, "active");
    // With no full value to show, the row carries the masked preview in the same member.
    EXPECT_EQ(keys[1].Key, "cv-****abcd");
    EXPECT_EQ(keys[1].Status, "disabled");

    struct Case {
        SessionSnapshot snap;
        std::string state, email, keyName;
    };
    // An e-mail alone leaves the state idle; it becomes connected once a key name is there too.
    for (const auto& c : std::vector<Case>{{{"", "", false}, "idle", "", ""},
                                           {{"a@b.c", "", true}, "idle", "a@b.c", ""},
                                           {{"a@b.c", "main", true}, "connected", "a@b.c", "main"}}) {
        StatusInfo s = statusFromSnapshot(c.snap);
        EXPECT_EQ(s.State, c.state);
        EXPECT_EQ(s.Email, c.email);
        EXPECT_EQ(s.KeyName, c.keyName);
    }
}

}  // namespace
}  // namespace corvalet::account
