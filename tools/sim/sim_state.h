#pragma once
// The stand-in service's memory: accounts with their keys, tokens, notifications, announcements,
// injected faults and request counters. One instance serves all three lines; every member is
// guarded by mu.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mirror_state.h"
#include "support/http_test_server.h"
#include "update_state.h"

namespace corvalet::sim {

using Clock = std::chrono::system_clock;

struct SimKey {
    std::string id;  // decimal digits
    std::string name;
    std::string value;  // the full key, with the build's prefix
    bool active = true;
    std::string createdAt;
    double used = 0;
    std::optional<double> remain;
};

struct SimNotification {
    std::int64_t id = 0;
    std::string kind;
    std::string title;
    std::string body;
    std::string createdAt;
    bool read = false;
};

struct SimAccount {
    std::int64_t id = 0;
    std::string email;
    std::string password;
    std::string name;
    std::string createdAt;
    bool needTotp = false;
    std::optional<double> balance;
    double todayCost = 0, weekCost = 0, monthCost = 0, totalCost = 0;
    std::int64_t todayCount = 0, weekCount = 0, monthCount = 0, totalCount = 0, totalTokens = 0;
    std::vector<SimKey> keys;
    std::vector<SimNotification> notifications;
    // When set, the notification feed answers exactly this body (malformed items, repeated ids,
    // other versions) instead of the list above.
    std::optional<nlohmann::json> rawFeed;
    std::vector<std::int64_t> readAnnouncements;
    // What the last sign-in sent, for tests to check.
    std::string lastDeviceID, lastDeviceName;
};

struct SimAnnouncement {
    std::int64_t id = 0;
    std::string title, content, priority, createdAt;
    std::int64_t audience = 0;  // an account id: only that account sees it; 0: everyone
};

struct AccessToken {
    std::int64_t accountID = 0;
    Clock::time_point expiresAt;
};

// A fault injected through the control API. It applies to requests of one line (or all) whose
// path starts with pathPrefix and whose method matches (empty: any), for `remaining` requests
// (negative: until cleared).
struct Fault {
    std::int64_t id = 0;
    int line = -1;  // -1: every line
    std::string method;
    std::string pathPrefix;
    std::string kind;  // status, html, reset, close, hang, oversize, token_invalid, latency
    int status = 0;
    std::string body;
    std::chrono::milliseconds delay{0};
    std::size_t size = 0;
    int remaining = -1;
};

struct SimOptions {
    std::chrono::seconds accessLifetime{3600};
    std::string keyPrefix;
};

class SimState {
public:
    explicit SimState(SimOptions options);

    SimOptions options;
    std::vector<std::string> lineURLs;  // set once the servers listen

    std::mutex mu;
    std::vector<SimAccount> accounts;
    std::vector<SimAnnouncement> announcements;
    std::map<std::string, AccessToken> accessTokens;
    std::map<std::string, std::int64_t> refreshTokens;  // token -> account id
    std::vector<Fault> faults;
    // counters[line]["METHOD /pattern"]
    std::vector<std::map<std::string, int>> counters{3};
    std::int64_t nextAccountID = 42;
    std::int64_t nextKeyID = 1001;
    std::int64_t nextNotificationID = 1;
    std::int64_t nextAnnouncementID = 1;
    std::int64_t nextFaultID = 1;
    UpdateState update;
    MirrorState mirror;

    // The helpers below expect mu held.
    SimAccount* accountByEmailLocked(const std::string& email);
    SimAccount* accountByIDLocked(std::int64_t id);
    SimAccount& addAccountLocked(const nlohmann::json& fields);
    SimKey& addKeyLocked(SimAccount& account, const std::string& name, bool active);
    std::string issueAccessLocked(std::int64_t accountID);
    std::string issueRefreshLocked(std::int64_t accountID);
    // The first fault that matches this request, used up by one.
    std::optional<Fault> takeFaultLocked(int line, const std::string& method, const std::string& path);
};

// Helpers shared by the endpoint files.
std::string randomHex(std::size_t bytes);
std::string nowRfc3339();
std::string lowerTrim(std::string text);
testing::TestResponse jsonResponse(int status, const nlohmann::json& body);
// The site's error body: {"message": ..., "data": {"code": ...}}.
testing::TestResponse apiError(int status, const std::string& message, const std::string& code = "");
nlohmann::json keyJson(const SimKey& key);
nlohmann::json accountJson(const SimAccount& account, bool withSecrets);

}  // namespace corvalet::sim
