#pragma once
// The records the site's account API sends, with their decoders. A member that is absent or
// null decodes as zero, empty or none; a member of the wrong type fails the whole decode.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvalet::account {

struct User {
    std::int64_t ID = 0;
    std::string Email;
    std::string Name;
};

struct TokenPair {
    std::string AccessToken;
    std::int64_t ExpiresIn = 0;  // seconds
    std::string RefreshToken;
    User user;
};

struct Me {
    std::int64_t ID = 0;
    std::string Email;
    std::string Name;
    std::string CreatedAt;
    std::optional<double> Balance;
    std::optional<double> Used;
    std::optional<std::int64_t> Requests;
};

struct KeyInfo {
    std::string ID;
    std::string Name;
    std::string Preview;  // masked, for display
    bool Active = false;
    std::string CreatedAt;
    double Used = 0;
    std::optional<double> Remain;
};

struct CostCount {
    double Cost = 0;
    std::int64_t Count = 0;
};

struct TotalUsage {
    double Cost = 0;
    std::int64_t Count = 0;
    std::int64_t Tokens = 0;
};

struct KeyCounts {
    std::int64_t Active = 0;
    std::int64_t Total = 0;
};

struct Overview {
    CostCount Today;
    CostCount Week;
    CostCount Month;
    TotalUsage Total;
    KeyCounts Keys;
    std::optional<double> Balance;  // yuan
    // Filled by the session service, never sent or received.
    std::optional<std::chrono::system_clock::time_point> FetchedAt;
    bool Fresh = false;
};

struct ToolInstallTicket {
    std::string ProxyURL;
    std::string Username;
    std::string Password;
    std::string ExpiresAt;
    std::int64_t ExpiresIn = 0;
};

// Tool identifier to its latest version text, or none.
using ToolVersions = std::map<std::string, std::optional<std::string>>;

struct Announcement {
    std::int64_t ID = 0;
    std::string Title;
    std::string Content;
    std::string Priority;  // "important" marks an important one
    std::optional<std::string> StartsAt;
    std::optional<std::string> EndsAt;
    std::string CreatedAt;
    bool IsRead = false;
};

struct ListResponse {
    std::string Error;
    std::vector<Announcement> Announcements;
    std::int64_t UnreadCount = 0;
    std::int64_t UnreadImportantCount = 0;
};

struct AccountItem {
    std::string ID;  // "n:" and digits
    std::string Kind;
    std::string Title;
    std::string Body;
    std::string CreatedAt;  // RFC 3339 as sent; empty when absent
    bool IsRead = false;
    bool IsNew = false;
};

struct AccountFeed {
    std::int64_t Version = 0;
    std::vector<AccountItem> Items;
    // Decoded only: the answer carried an items list (absent and null leave it false).
    bool HasItems = false;
    std::int64_t UnreadCount = 0;
    std::string Error;
    std::string Source;
};

// The answer of the key list.
struct KeyList {
    std::vector<KeyInfo> Keys;
};

// The answer of a reveal.
struct RevealedKey {
    std::string Key;
};

// Decoders: false when the JSON does not have the record's shape. A top-level null leaves the
// target as it was.
bool decodeRecord(const nlohmann::json& j, TokenPair& out);
bool decodeRecord(const nlohmann::json& j, Me& out);
bool decodeRecord(const nlohmann::json& j, KeyList& out);
bool decodeRecord(const nlohmann::json& j, RevealedKey& out);
bool decodeRecord(const nlohmann::json& j, Overview& out);
bool decodeRecord(const nlohmann::json& j, ToolInstallTicket& out);
bool decodeRecord(const nlohmann::json& j, ToolVersions& out);
bool decodeRecord(const nlohmann::json& j, ListResponse& out);
bool decodeRecord(const nlohmann::json& j, AccountFeed& out);

// True for an RFC 3339 date-time such as "2025-03-14T09:30:15+08:00" or "...15.5Z", at most
// kMaxTimeTextBytes long.
inline constexpr std::size_t kMaxTimeTextBytes = 64;
bool isRFC3339(std::string_view text);

// JSON for the page, with the site's member names; optional members left out as the site does.
void to_json(nlohmann::json& j, const Announcement& a);
void to_json(nlohmann::json& j, const ListResponse& r);
void to_json(nlohmann::json& j, const AccountItem& item);
void to_json(nlohmann::json& j, const AccountFeed& feed);

}  // namespace corvalet::account
