#pragma once
// Records that the account's bound methods return to the page, with their JSON members.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/site_records.h"

namespace corvalet::account {

// One key as the page sees it.
struct APIKey {
    std::string ID;
    std::string Name;
    std::string Key;     // the full value when known, else the masked preview
    std::string Status;  // "active" or "disabled"
};

struct StatusInfo {
    std::string State;  // "idle", "connected" or "logged_out"
    std::string Error;
    std::string Substatus;
    std::string Email;
    std::string KeyName;
};

struct UsageLimit {
    double UsedUSD = 0;
    double CapUSD = 0;
};

struct SubscriptionUsage {
    std::string ExpiresAt;
    std::optional<UsageLimit> Daily;
    std::optional<UsageLimit> Weekly;
    std::optional<UsageLimit> Monthly;
};

// Amounts are yuan despite the member names; "last 7 days" is the current calendar week.
struct PrepaidUsage {
    double BalanceUSD = 0;
    double TodayUSD = 0;
    double Last7dUSD = 0;
    double Last7dAvgDailyUSD = 0;
    std::optional<std::int64_t> EstimatedDaysRemaining;
};

struct Summary {
    std::string Currency = "CNY";
    std::string Mode = "prepaid";
    std::string AsOf;  // RFC 3339 with seconds and zone offset
    bool FeatureEnabled = true;
    std::optional<SubscriptionUsage> Subscription;  // never set by this client
    PrepaidUsage Prepaid;
};

struct ToastThresholds {
    double WarningPercent = 0;
    double CriticalPercent = 0;
    double PrepaidLowBalanceUSD = 0;
    double PrepaidCriticalBalanceUSD = 0;
};

struct Features {
    bool UsageCardEnabled = false;
    ToastThresholds Thresholds;
};

void to_json(nlohmann::json& j, const APIKey& k);
void to_json(nlohmann::json& j, const StatusInfo& s);
void to_json(nlohmann::json& j, const UsageLimit& l);
void to_json(nlohmann::json& j, const SubscriptionUsage& s);
void to_json(nlohmann::json& j, const PrepaidUsage& p);
void to_json(nlohmann::json& j, const Summary& s);
void to_json(nlohmann::json& j, const ToastThresholds& t);
void to_json(nlohmann::json& j, const Features& f);

// The balance card from an overview. The week's average divides by the days of the current
// local week so far (Monday 1 … Sunday 7).
Summary summaryFromOverview(const Overview& ov, std::chrono::system_clock::time_point now);

// The fixed feature settings: usage card on, warning 80 %, critical 95 %, low balance 5, critical 2.
Features defaultFeatures();

}  // namespace corvalet::account
