#pragma once
// The notice file's content and its JSON form. Pure: bytes in, bytes out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/site_records.h"
#include "base/error.h"
#include "notices/notice_time.h"

namespace corvalet::notices {

inline constexpr std::size_t kMaxFileBytes = 1048576;
inline constexpr std::size_t kMaxLocalItems = 200;
inline constexpr std::int64_t kBalancePolicy = 2;

inline constexpr const char* kFileTooLarge = "通知记录过大，原文件未改动";
inline constexpr const char* kFileCorrupt = "通知记录损坏，原文件未改动";
inline constexpr const char* kFileUnsupported = "通知记录格式不支持，原文件未改动";

// One local notice: a balance alert the client raised itself.
struct Item {
    std::int64_t ID = 0;
    std::string Kind;
    std::string Title;
    std::string Body;
    Time CreatedAt = kZeroTime;
    bool IsRead = false;
    bool operator==(const Item&) const = default;
};

struct State {
    std::int64_t BalancePolicy = 0;
    std::vector<account::AccountItem> AccountItems;
    bool AccountInitialized = false;
    std::string AccountWatermark;
    std::int64_t Version = 0;
    std::int64_t NextID = 0;
    std::optional<std::int64_t> BalanceCents;
    Time ObservedAt = kZeroTime;
    std::int64_t Level = 0;   // 0 to 3
    std::vector<Item> Items;  // newest first
};

// The state of a store that has no file yet.
State newState();

// Two-space indentation, members in the file's order, no final line feed.
std::string encodeState(const State& state);
// The file's text into a state: absent members stay zero; anything that is not the file's shape
// fails with kFileCorrupt. Limits are checked by the caller.
base::Result<State> decodeState(std::string_view bytes);

}  // namespace corvalet::notices
