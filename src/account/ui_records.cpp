/*
 * Turns account data into the JSON the page reads, and works out the balance figures shown there.
 * The conversions nest: writing a summary writes its prepaid part and, when set, its subscription
 * part, which in turn writes its limits. The nlohmann library finds each to_json by argument type,
 * so they must stay in the namespace of their records. Absent values are written in two ways:
 * status texts are left out, while optional numbers and records become null.
 */
#include "account/ui_records.h"

#include <cmath>

#include "base/timefmt.h"

namespace corvalet::account {

using nlohmann::json;

void to_json(json& j, const APIKey& k) {
    // group_name and rate_multiplier have no source in the record: they are always an empty string
    // and null, so the object keeps a fixed set of members.
    j = json{{"id", k.ID},         {"name", k.Name},   {"key", k.Key},
             {"status", k.Status}, {"group_name", ""}, {"rate_multiplier", nullptr}};
}

void to_json(json& j, const StatusInfo& s) {
    // Only state is always present; an empty text means its member is missing, not an empty
    // string.
    j = json{{"state", s.State}};
    if (!s.Error.empty()) j["error"] = s.Error;
    if (!s.Substatus.empty()) j["substatus"] = s.Substatus;
    if (!s.Email.empty()) j["email"] = s.Email;
    if (!s.KeyName.empty()) j["key_name"] = s.KeyName;
}

void to_json(json& j, const UsageLimit& l) { j = json{{"used_usd", l.UsedUSD}, {"cap_usd", l.CapUSD}}; }

namespace {
// Both branches build a json value because the conditional operator needs one common type.
json optionalJson(const std::optional<UsageLimit>& l) { return l ? json(*l) : json(nullptr); }
}  // namespace

void to_json(json& j, const SubscriptionUsage& s) {
    j = json{
        {"expires_at", s.ExpiresAt},
        {"limits",
         {{"daily", optionalJson(s.Daily)}, {"weekly", optionalJson(s.Weekly)}, {"monthly", optionalJson(s.Monthly)}}}};
}

void to_json(json& j, const PrepaidUsage& p) {
    j = json{{"balance_usd", p.BalanceUSD},
             {"today_usd", p.TodayUSD},
             {"last_7d_usd", p.Last7dUSD},
             {"last_7d_avg_daily_usd", p.Last7dAvgDailyUSD},
             {"estimated_days_remaining", p.EstimatedDaysRemaining ? json(*p.EstimatedDaysRemaining) : json(nullptr)}};
}

void to_json(json& j, const Summary& s) {
    j = json{{"currency", s.Currency},
             {"mode", s.Mode},
             {"as_of", s.AsOf},
             {"feature_enabled", s.FeatureEnabled},
             {"subscription", s.Subscription ? json(*s.Subscription) : json(nullptr)},
             {"prepaid", s.Prepaid}};
}

void to_json(json& j, const ToastThresholds& t) {
    j = json{{"warning_percent", t.WarningPercent},
             {"critical_percent", t.CriticalPercent},
             {"prepaid_low_balance_usd", t.PrepaidLowBalanceUSD},
             {"prepaid_critical_balance_usd", t.PrepaidCriticalBalanceUSD}};
}

void to_json(json& j, const Features& f) {
    j = json{{"usage_card_enabled", f.UsageCardEnabled}, {"toast_thresholds", f.Thresholds}};
}

Summary summaryFromOverview(const Overview& ov, std::chrono::system_clock::time_point now) {
    Summary s;
    // An unknown balance counts as 0, so with spending this week the estimate becomes 0 days
    // instead of staying empty.
    double balance = ov.Balance.value_or(0);
    std::tm local = base::localTime(std::chrono::system_clock::to_time_t(now));
    int days = local.tm_wday == 0 ? 7 : local.tm_wday;  // Monday 1 … Sunday 7
    // With 21 spent by Wednesday the divisor is 3 and the average 7; a balance of 50 then gives 50
    // / 7 = 7.14, cut to 7 whole days.
    double avg = ov.Week.Cost / days;
    s.Prepaid.BalanceUSD = balance;
    s.Prepaid.TodayUSD = ov.Today.Cost;
    s.Prepaid.Last7dUSD = ov.Week.Cost;
    s.Prepaid.Last7dAvgDailyUSD = avg;
    // Without spending there is no rate to divide by, so the estimate stays unset and reaches the
    // page as null.
    if (avg > 0) {
        double remaining = std::trunc(balance / avg);
        // Far beyond any real balance; keeps the conversion defined.
        if (std::abs(remaining) < 9.0e18) s.Prepaid.EstimatedDaysRemaining = static_cast<std::int64_t>(remaining);
    }
    // The stamp is the time the overview was fetched, when known, so older figures are not shown
    // as fresh.
    s.AsOf = base::rfc3339Local(ov.FetchedAt.value_or(now));
    return s;
}

Features defaultFeatures() {
    Features f;
    f.UsageCardEnabled = true;
    // Filled by position, and all four are doubles: reordering the struct's members would swap
    // limits without a compile error.
    f.Thresholds = ToastThresholds{80, 95, 5, 2};
    return f;
}

}  // namespace corvalet::account
