/*
 * Grades a probe bucket by colour and turns the health records into JSON, where the conversion of
 * the whole reaches lines and their buckets through the nested conversions. Colours are written as
 * stored, not worked out here.
 */
#include "linewatch/health.h"

namespace corvalet::linewatch {

std::string bucketColor(const BucketView& bucket) {
    // Must come before the test for successes, or an empty bucket would be red. With N = 3, OK = 2
    // and Fail = 1 the result is yellow; a median of exactly 1500 without failures is still green.
    if (bucket.N == 0) return "";
    if (bucket.OK == 0) return "red";
    if (bucket.Fail > 0 || bucket.P50 > 1500) return "yellow";
    return "green";
}

void to_json(nlohmann::ordered_json& j, const BucketView& v) {
    j = nlohmann::ordered_json::object();
    j["start"] = v.Start;
    j["color"] = v.Color;
    j["n"] = v.N;
    j["ok"] = v.OK;
    j["fail"] = v.Fail;
    if (v.P50 != 0) j["p50_ms"] = v.P50;
}

void to_json(nlohmann::ordered_json& j, const LineStatus& v) {
    j = nlohmann::ordered_json::object();
    j["url"] = v.URL;
    j["name"] = v.Name;
    j["current"] = v.Current;
    if (!v.State.empty()) j["state"] = v.State;
    if (v.LastMs != 0) j["last_ms"] = v.LastMs;
    if (v.LastAt != 0) j["last_at"] = v.LastAt;
    // Created up front so that a line without buckets gives [] and not null.
    j["buckets"] = nlohmann::ordered_json::array();
    for (const auto& b : v.Buckets) j["buckets"].push_back(b);
}

void to_json(nlohmann::ordered_json& j, const SwitchRecord& v) {
    j = nlohmann::ordered_json::object();
    j["at"] = v.At;
    j["from"] = v.From;
    j["to"] = v.To;
}

void to_json(nlohmann::ordered_json& j, const Health& v) {
    j = nlohmann::ordered_json::object();
    if (!v.Message.empty()) j["message"] = v.Message;
    j["lines"] = nlohmann::ordered_json::array();
    for (const auto& line : v.Lines) j["lines"].push_back(line);
    j["slot_minutes"] = v.SlotMinutes;
    if (v.LastSwitch) j["last_switch"] = *v.LastSwitch;
    j["can_undo"] = v.CanUndo;
    j["in_use"] = v.InUse;
}

}  // namespace corvalet::linewatch
