#pragma once
// The bucketed probe history that the line panel draws, and the record of the last line change.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvalet::linewatch {

struct BucketView {
    std::int64_t Start = 0;  // Unix seconds
    std::string Color;       // "", "red", "yellow" or "green"
    int N = 0;
    int OK = 0;
    int Fail = 0;
    std::int64_t P50 = 0;  // median RTT of the successes, milliseconds; 0 when none
    bool operator==(const BucketView&) const = default;
};

struct LineStatus {
    std::string URL;
    std::string Name;
    bool Current = false;
    std::string State;                // "up", "down", or empty without samples
    std::int64_t LastMs = 0;          // newest sample's RTT, whole milliseconds
    std::int64_t LastAt = 0;          // newest sample's start, Unix seconds
    std::vector<BucketView> Buckets;  // always 24, oldest first
};

struct SwitchRecord {
    std::int64_t At = 0;  // Unix seconds
    std::string From;
    std::string To;
    bool operator==(const SwitchRecord&) const = default;
};

struct Health {
    std::string Message;
    std::vector<LineStatus> Lines;
    int SlotMinutes = 5;
    std::optional<SwitchRecord> LastSwitch;
    bool CanUndo = false;
    bool InUse = false;
};

// A bucket's colour from its counts and median: "" when empty, "red" without a success,
// "yellow" with any failure or a median above 1500 ms, else "green".
std::string bucketColor(const BucketView& bucket);

void to_json(nlohmann::ordered_json& j, const BucketView& v);
void to_json(nlohmann::ordered_json& j, const LineStatus& v);
void to_json(nlohmann::ordered_json& j, const SwitchRecord& v);
void to_json(nlohmann::ordered_json& j, const Health& v);

}  // namespace corvalet::linewatch
