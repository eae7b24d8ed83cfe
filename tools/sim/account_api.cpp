// The account API under /api/client/: sign-in, token renewal, keys, balance, notifications,
// announcements, the install ticket and tool versions.

#include <algorithm>
#include <regex>

#include "base/timefmt.h"
#include "mirror_api.h"
#include "sim_router.h"
#include "toolinstall/native.h"

namespace corvalet::sim {

using nlohmann::json;
using testing::TestResponse;

namespace {

// Answers the client's sign-in, renewal, key, usage, ticket and notification requests from the
// shared SimState. Login and refresh check a password or a refresh token and answer with a new
// token pair; the account routes go through authed, which takes sim.mu, resolves the access token
// and hands the account to a lambda. Handlers that need a JSON body check it before they take the
// lock, so a malformed body gets 400 even when the access token is bad as well.
// addAccountEndpoints ties each handler to its method and path.
std::optional<json> parseBody(const Call& call) {
    json body = json::parse(call.request.body, nullptr, false);
    // With exceptions turned off, a syntax error comes back as a discarded value. Arrays and
    // scalars are refused too, because the handlers index the result by name and nlohmann's
    // operator[] throws for a string key on those.
    if (body.is_discarded() || !body.is_object()) return std::nullopt;
    return body;
}

TestResponse badRequest() { return apiError(400, "请求格式不正确", "bad_request"); }

// One answer for a missing header, an unknown token, an expired token and a token whose account is
// not found, so the client cannot tell these cases apart.
TestResponse tokenRejected() { return apiError(401, "登录状态已失效", "token_invalid"); }

// The account of a valid access token in the Authorization header, with mu held by the caller.
SimAccount* bearerAccountLocked(const Call& call) {
    std::string auth = call.request.header("Authorization");
    // The scheme is matched with its exact case and a single space; substr(7) below skips just
    // these seven characters.
    if (!auth.starts_with("Bearer ")) return nullptr;
    auto it = call.sim.accessTokens.find(auth.substr(7));
    if (it == call.sim.accessTokens.end()) return nullptr;
    // Expiry is checked when a token is used: a token whose time is reached, even to the instant,
    // is erased here and looks unknown from then on.
    if (it->second.expiresAt <= Clock::now()) {
        call.sim.accessTokens.erase(it);
        return nullptr;
    }
    return call.sim.accountByIDLocked(it->second.accountID);
}

// Issues a new access token on each call, so mu must be held. The refresh token is passed in,
// already issued by the caller. expires_in is the configured access lifetime as a plain count, not
// a point in time.
json tokenPair(SimState& sim, const SimAccount& account, const std::string& refresh) {
    return {{"access_token", sim.issueAccessLocked(account.id)},
            {"expires_in", sim.options.accessLifetime.count()},
            {"refresh_token", refresh},
            {"user", {{"id", account.id}, {"email", account.email}, {"name", account.name}}}};
}

TestResponse login(const Call& call) {
    auto body = parseBody(call);
    // On this non-const object, operator[] adds a null for a missing name, so a missing field and
    // one of the wrong type both fail is_string and answer 400.
    if (!body || !(*body)["email"].is_string() || !(*body)["password"].is_string()) return badRequest();
    std::lock_guard lock(call.sim.mu);
    SimAccount* account = call.sim.accountByEmailLocked((*body)["email"].get<std::string>());
    // An unknown address and a wrong password share one answer.
    if (!account || account->password != (*body)["password"].get<std::string>()) {
        return apiError(401, "邮箱或密码错误", "invalid_credentials");
    }
    std::string code = body->value("code", "");
    // This step comes after the password check, so only a caller with the right password learns
    // that a code is needed. The client repeats the login with "code" filled in; here a non-empty
    // code is enough, and its digits are not compared.
    if (account->needTotp && code.empty()) {
        return jsonResponse(
            401, {{"message", "请输入两步验证码"}, {"data", {{"code", "totp_required"}, {"needTotp", true}}}});
    }
    // Recorded only once the sign-in has succeeded; a request without these fields stores empty
    // strings over the earlier values.
    account->lastDeviceID = body->value("device_id", "");
    account->lastDeviceName = body->value("device_name", "");
    return jsonResponse(200, tokenPair(call.sim, *account, call.sim.issueRefreshLocked(account->id)));
}

TestResponse refresh(const Call& call) {
    auto body = parseBody(call);
    if (!body || !(*body)["refresh_token"].is_string()) return badRequest();
    std::lock_guard lock(call.sim.mu);
    auto it = call.sim.refreshTokens.find((*body)["refresh_token"].get<std::string>());
    // A token that is not in the map and one whose account is not found both leave account null.
    // Past the check below, the iterator is therefore known to be valid for the erase.
    SimAccount* account = it == call.sim.refreshTokens.end() ? nullptr : call.sim.accountByIDLocked(it->second);
    if (!account) return apiError(401, "登录已失效，请重新登录", "refresh_invalid");
    // Refresh tokens are rotated: the one just used stops working.
    call.sim.refreshTokens.erase(it);
    return jsonResponse(200, tokenPair(call.sim, *account, call.sim.issueRefreshLocked(account->id)));
}

TestResponse logout(const Call& call) {
    auto body = parseBody(call);
    if (!body) return badRequest();
    std::lock_guard lock(call.sim.mu);
    // Signing out is idempotent: a missing, unknown or already used refresh token still answers
    // ok. Access tokens are not touched here.
    if ((*body)["refresh_token"].is_string()) call.sim.refreshTokens.erase((*body)["refresh_token"].get<std::string>());
    return jsonResponse(200, {{"ok", true}});
}

// Runs fn(account) for a request with a valid access token, else answers 401 "token_invalid".
template <typename Fn>
TestResponse authed(const Call& call, Fn fn) {
    // The lock is held until fn has built its response, so the account reference stays protected
    // throughout. fn may call the Locked functions but must not lock mu itself.
    std::lock_guard lock(call.sim.mu);
    SimAccount* account = bearerAccountLocked(call);
    if (!account) return tokenRejected();
    return fn(*account);
}

// A balance that is not set is sent as null, which keeps it distinct from a balance of 0.
TestResponse me(const Call& call) {
    return authed(call, [](SimAccount& a) {
        return jsonResponse(200, {{"id", a.id},
                                  {"email", a.email},
                                  {"name", a.name},
                                  {"created_at", a.createdAt},
                                  {"balance", a.balance ? json(*a.balance) : json(nullptr)},
                                  {"used", a.totalCost},
                                  {"requests", a.totalCount}});
    });
}

TestResponse keys(const Call& call) {
    return authed(call, [](SimAccount& a) {
        json list = json::array();
        for (const auto& k : a.keys) list.push_back(keyJson(k));
        return jsonResponse(200, {{"keys", list}});
    });
}

TestResponse reveal(const Call& call) {
    return authed(call, [&](SimAccount& a) {
        // Only the signed-in account's own keys are searched, so another account's key id answers
        // 404. A disabled key is found first and then refused with 403, so the two cases stay
        // distinguishable.
        auto it = std::ranges::find_if(a.keys, [&](const SimKey& k) { return k.id == call.params.at(0); });
        if (it == a.keys.end()) return apiError(404, "密钥不存在", "key_not_found");
        if (!it->active) return apiError(403, "密钥已停用", "key_disabled");
        return jsonResponse(200, {{"key", it->value}});
    });
}

TestResponse overview(const Call& call) {
    return authed(call, [](SimAccount& a) {
        // Disabled keys count in the total but not as active: three keys with one disabled give
        // active 2 and total 3.
        auto active = std::ranges::count_if(a.keys, [](const SimKey& k) { return k.active; });
        return jsonResponse(200,
                            {{"today", {{"cost", a.todayCost}, {"count", a.todayCount}}},
                             {"week", {{"cost", a.weekCost}, {"count", a.weekCount}}},
                             {"month", {{"cost", a.monthCost}, {"count", a.monthCount}}},
                             {"total", {{"cost", a.totalCost}, {"count", a.totalCount}, {"tokens", a.totalTokens}}},
                             {"keys", {{"active", active}, {"total", a.keys.size()}}},
                             {"balance", a.balance ? json(*a.balance) : json(nullptr)}});
    });
}

TestResponse installTicket(const Call& call) {
    auto body = parseBody(call);
    if (!body || !(*body)["tool"].is_string()) return badRequest();
    std::string tool = (*body)["tool"].get<std::string>();
    // The tool is checked before the token, so an unsupported name answers 400 even without a
    // sign-in.
    if (tool != "claude-code" && tool != "codex" && tool != "codex-cli")
        return apiError(400, "不支持的工具", "unsupported_tool");
    return authed(call, [&](SimAccount&) {
        // The password carries characters that must be escaped in a path and in a URL's user
        // information, as a real ticket's may.
        MirrorTicket ticket{"t-" + randomHex(6), randomHex(12) + "/+" + randomHex(4), ticketTool(tool),
                            Clock::now() + std::chrono::minutes(10)};
        // Tickets are stored under their user name. The lifetime is written twice and must agree:
        // the ten minutes added to the clock above are the 600 seconds sent as expires_in below.
        call.sim.mirror.tickets[ticket.user] = ticket;
        // The proxy address is the one the client accepts (the mirror host's proxy port); the
        // sim's proxy listens on the loopback address of its first line ("mirror_proxy").
        return jsonResponse(200, {{"proxy_url", std::string("https://") + toolinstall::kProxyAllowed},
                                  {"username", ticket.user},
                                  {"password", ticket.password},
                                  {"expires_at", base::rfc3339Local(ticket.expiresAt)},
                                  {"expires_in", 600}});
    });
}

TestResponse toolVersions(const Call& call) {
    return authed(call, [](SimAccount&) {
        return jsonResponse(200, {{"claude-code", kClaudeVersion}, {"codex", kCodexVersion}});
    });
}

TestResponse notifications(const Call& call) {
    return authed(call, [](SimAccount& a) {
        // A feed set through the control API is sent as it is, with no list, count or version
        // added; the stored notifications are left alone.
        if (a.rawFeed) return jsonResponse(200, *a.rawFeed);
        json items = json::array();
        int unread = 0;
        // Walks backwards so that the last one added comes first: ids stored as 1, 2, 3 are listed
        // as n:3, n:2, n:1. The unread count is taken in the same pass and so matches the list.
        for (auto it = a.notifications.rbegin(); it != a.notifications.rend(); ++it) {
            items.push_back({{"id", "n:" + std::to_string(it->id)},
                             {"kind", it->kind},
                             {"title", it->title},
                             {"body", it->body},
                             {"created_at", it->createdAt},
                             {"is_read", it->read}});
            if (!it->read) ++unread;
        }
        return jsonResponse(200, {{"version", 1}, {"items", items}, {"unread_count", unread}});
    });
}

TestResponse markNotificationsRead(const Call& call) {
    auto body = parseBody(call);
    if (!body || !(*body)["ids"].is_array()) return badRequest();
    // Accepts the "n:" form that the feed sends, with a positive number and no leading zero:
    // "n:17" passes, while "n:0", "n:07" and "17" do not.
    static const std::regex valid("^n:[1-9][0-9]{0,18}$");
    std::vector<std::int64_t> ids;
    for (const auto& id : (*body)["ids"]) {
        if (!id.is_string() || !std::regex_match(id.get<std::string>(), valid))
            return apiError(400, "通知编号不正确", "bad_id");
        // The pattern allows 19 digits, and not all of those fit in 64 bits: n:9999999999999999999
        // matches, but stoll throws out_of_range, which is answered as a bad id.
        try {
            ids.push_back(std::stoll(id.get<std::string>().substr(2)));
        } catch (const std::exception&) {
            return apiError(400, "通知编号不正确", "bad_id");
        }
    }
    // Reached only when all the ids were valid, so one bad id leaves every notification unchanged.
    // Ids that match nothing are ignored.
    return authed(call, [&](SimAccount& a) {
        for (auto& n : a.notifications) {
            if (std::ranges::find(ids, n.id) != ids.end()) n.read = true;
        }
        return jsonResponse(200, {{"ok", true}});
    });
}

TestResponse announcements(const Call& call) {
    return authed(call, [&](SimAccount& a) {
        json list = json::array();
        int unread = 0, unreadImportant = 0;
        for (auto it = call.sim.announcements.rbegin(); it != call.sim.announcements.rend(); ++it) {
            // Audience 0 addresses every account; another value is the id of the one account that
            // sees it. Skipped items do not enter the unread counts.
            if (it->audience != 0 && it->audience != a.id) continue;
            // Announcements are shared between accounts, so the read mark is kept as a list of ids
            // on the account, not on the announcement.
            bool read = std::ranges::find(a.readAnnouncements, it->id) != a.readAnnouncements.end();
            list.push_back({{"id", it->id},
                            {"title", it->title},
                            {"content", it->content},
                            {"priority", it->priority},
                            {"starts_at", nullptr},
                            {"ends_at", nullptr},
                            {"created_at", it->createdAt},
                            {"is_read", read}});
            if (!read) {
                ++unread;
                // Important items are counted in both numbers: two unread items, one of them
                // important, give 2 and 1.
                if (it->priority == "important") ++unreadImportant;
            }
        }
        return jsonResponse(
            200, {{"announcements", list}, {"unread_count", unread}, {"unread_important_count", unreadImportant}});
    });
}

TestResponse markAnnouncementsRead(const Call& call) {
    auto body = parseBody(call);
    if (!body || !(*body)["ids"].is_array()) return badRequest();
    std::vector<std::int64_t> ids;
    for (const auto& id : (*body)["ids"]) {
        // Unlike notification ids, these are plain JSON integers, so "5" and 5.0 are refused. An
        // unsigned value above the signed range, such as 9223372036854775808, turns negative in
        // the conversion and fails the lower bound.
        if (!id.is_number_integer() || id.get<std::int64_t>() < 1) return apiError(400, "公告编号不正确", "bad_id");
        ids.push_back(id.get<std::int64_t>());
    }
    return authed(call, [&](SimAccount& a) {
        for (auto id : ids) {
            // Keeps the list free of duplicates when an id is repeated in one request or marked
            // again later.
            if (std::ranges::find(a.readAnnouncements, id) == a.readAnnouncements.end())
                a.readAnnouncements.push_back(id);
        }
        return jsonResponse(200, {{"ok", true}});
    });
}

}  // namespace

// The {id} segment of the reveal route reaches its handler as params.at(0), so adding a segment in
// front of it would shift that index.
void addAccountEndpoints(Router& r) {
    r.add("POST", "/api/client/login", login);
    r.add("POST", "/api/client/refresh", refresh);
    r.add("POST", "/api/client/logout", logout);
    r.add("GET", "/api/client/me", me);
    r.add("GET", "/api/client/keys", keys);
    r.add("POST", "/api/client/keys/{id}/reveal", reveal);
    r.add("GET", "/api/client/overview", overview);
    r.add("POST", "/api/client/tool-install-ticket", installTicket);
    r.add("GET", "/api/client/tool-versions", toolVersions);
    r.add("GET", "/api/client/notifications", notifications);
    r.add("POST", "/api/client/notifications/read", markNotificationsRead);
    r.add("GET", "/api/client/announcements", announcements);
    r.add("POST", "/api/client/announcements/read", markAnnouncementsRead);
}

}  // namespace corvalet::sim
