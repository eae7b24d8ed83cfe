#include "sim_state.h"

#include <algorithm>
#include <cctype>

#include "base/crypto.h"
#include "base/timefmt.h"

namespace corvalet::sim {

using nlohmann::json;
using testing::TestResponse;

// The argument counts random bytes, and each becomes two digits: randomHex(20) is 40 characters
// long.
std::string randomHex(std::size_t bytes) { return base::hexEncode(base::randomBytes(bytes)); }

std::string nowRfc3339() { return base::rfc3339Local(Clock::now()); }

std::string lowerTrim(std::string text) {
    // Takes unsigned char because std::isspace is undefined for negative values, which the bytes
    // of non-ASCII text can be.
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    // base() of the reverse iterator is the position just after the last character to keep. Text
    // of blanks only is already empty by now.
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

TestResponse jsonResponse(int status, const json& body) { return TestResponse::json(status, body.dump()); }

// Without a code the body has no "data" member at all.
TestResponse apiError(int status, const std::string& message, const std::string& code) {
    json body = {{"message", message}};
    if (!code.empty()) body["data"] = {{"code", code}};
    return jsonResponse(status, body);
}

// The value needs at least four characters, or size() - 4 wraps around and substr throws. Keys
// from addKeyLocked meet this through their 40 random digits.
json keyJson(const SimKey& key) {
    // The preview shows the prefix and the last four characters only.
    std::string preview = key.value.substr(0, 3) + "****" + key.value.substr(key.value.size() - 4);
    return {{"id", key.id},
            {"name", key.name},
            {"preview", preview},
            {"active", key.active},
            {"created_at", key.createdAt},
            {"used", key.used},
            {"remain", key.remain ? json(*key.remain) : json(nullptr)}};
}

// Without withSecrets a key appears only as its masked preview and the password is left out.
json accountJson(const SimAccount& a, bool withSecrets) {
    json keys = json::array();
    for (const auto& k : a.keys) {
        json kj = keyJson(k);
        if (withSecrets) kj["key"] = k.value;
        keys.push_back(kj);
    }
    json out = {{"id", a.id},
                {"email", a.email},
                {"name", a.name},
                {"need_totp", a.needTotp},
                {"balance", a.balance ? json(*a.balance) : json(nullptr)},
                {"keys", keys},
                {"last_device_id", a.lastDeviceID},
                {"last_device_name", a.lastDeviceName}};
    if (withSecrets) out["password"] = a.password;
    return out;
}

SimState::SimState(SimOptions opts) : options(std::move(opts)) {}

SimAccount* SimState::accountByEmailLocked(const std::string& email) {
    std::string wanted = lowerTrim(email);
    for (auto& a : accounts) {
        if (lowerTrim(a.email) == wanted) return &a;
    }
    return nullptr;
}

SimAccount* SimState::accountByIDLocked(std::int64_t id) {
    for (auto& a : accounts) {
        if (a.id == id) return &a;
    }
    return nullptr;
}

SimKey& SimState::addKeyLocked(SimAccount& account, const std::string& name, bool active) {
    SimKey key;
    key.id = std::to_string(nextKeyID++);
    key.name = name;
    key.value = options.keyPrefix + randomHex(20);
    key.active = active;
    key.createdAt = nowRfc3339();
    // Stores a copy and returns the stored one, so that changes by the caller reach the account.
    // The reference lasts until the account's next key is added.
    account.keys.push_back(key);
    return account.keys.back();
}

// Fields that are left out get defaults. A field read with value() that has an incompatible type
// makes the JSON library throw, though the id is used up by then.
SimAccount& SimState::addAccountLocked(const json& fields) {
    SimAccount a;
    a.id = nextAccountID++;
    a.email = fields.value("email", "user" + std::to_string(a.id) + "@corvalet.test");
    a.password = fields.value("password", "password");
    a.name = fields.value("name", "用户" + std::to_string(a.id));
    a.needTotp = fields.value("need_totp", false);
    a.createdAt = nowRfc3339();
    if (fields.contains("balance") && fields["balance"].is_number()) a.balance = fields["balance"].get<double>();
    // Three cases: no balance field gives 100, a number is taken as it is, and null or another
    // type leaves the balance unset, which accountJson shows as null.
    if (!fields.contains("balance")) a.balance = 100.0;
    a.todayCost = fields.value("today_cost", 0.0);
    a.weekCost = fields.value("week_cost", 0.0);
    // Longer periods fall back on the shorter one: with only week_cost 5, month and total are 5
    // too. The counts below work the same way, while today's figures carry over to nothing.
    a.monthCost = fields.value("month_cost", a.weekCost);
    a.totalCost = fields.value("total_cost", a.monthCost);
    a.todayCount = fields.value("today_count", std::int64_t{0});
    a.weekCount = fields.value("week_count", std::int64_t{0});
    a.monthCount = fields.value("month_count", a.weekCount);
    a.totalCount = fields.value("total_count", a.monthCount);
    a.totalTokens = fields.value("total_tokens", std::int64_t{0});
    accounts.push_back(std::move(a));
    // The local account has been moved from, so the keys must be added to the stored one.
    SimAccount& added = accounts.back();
    if (fields.contains("keys") && fields["keys"].is_array()) {
        for (const auto& k : fields["keys"]) addKeyLocked(added, k.value("name", "密钥"), k.value("active", true));
    }
    return added;
}

std::string SimState::issueAccessLocked(std::int64_t accountID) {
    std::string token = "at-" + randomHex(24);
    // The expiry is fixed at issue from the lifetime in options. A refresh token is stored with
    // its account id only and has no expiry.
    accessTokens[token] = AccessToken{accountID, Clock::now() + options.accessLifetime};
    return token;
}

std::string SimState::issueRefreshLocked(std::int64_t accountID) {
    std::string token = "rt-" + randomHex(24);
    refreshTokens[token] = accountID;
    return token;
}

std::optional<Fault> SimState::takeFaultLocked(int line, const std::string& method, const std::string& path) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        // A negative line in the fault matches every line.
        if (it->line >= 0 && it->line != line) continue;
        if (!it->method.empty() && it->method != method) continue;
        if (!path.starts_with(it->pathPrefix)) continue;
        // Copied before a possible erase. A fault with remaining 2 serves two matching requests
        // and is then gone; zero or a negative value is never counted down. Since the search stops
        // here, later faults that match keep their count.
        Fault f = *it;
        if (it->remaining > 0 && --it->remaining == 0) faults.erase(it);
        return f;
    }
    return std::nullopt;
}

}  // namespace corvalet::sim
