// The control API on its own plain-HTTP loopback port: faults per line, token expiry, accounts,
// notifications, announcements and the request counters.

#include <algorithm>

#include "sim_router.h"

namespace corvalet::sim {

using nlohmann::json;
using testing::TestResponse;

namespace {

// Lets a test steer and inspect the simulator through the same SimState that the account API
// serves from. Handlers parse their body first, then hold sim.mu while they look up an account and
// change it, so a change is complete before the next account request can see it. Routes with {id}
// find their account through idParam, and a failed lookup answers 404. Faults are only stored,
// listed and cleared here. addControlEndpoints binds the routes.
TestResponse badRequest(const std::string& why) { return jsonResponse(400, {{"error", why}}); }

// "times" reports the remaining count, which is -1 when the fault was added without one.
json faultJson(const Fault& f) {
    return {{"id", f.id},          {"line", f.line},     {"method", f.method},          {"path", f.pathPrefix},
            {"kind", f.kind},      {"status", f.status}, {"delay_ms", f.delay.count()}, {"size", f.size},
            {"times", f.remaining}};
}

// Needs mu held. The position in the array is the line's index, and a line without counts is
// written as {} instead of null because counts starts out as an object.
json countersJsonLocked(SimState& sim) {
    json lines = json::array();
    for (const auto& line : sim.counters) {
        json counts = json::object();
        for (const auto& [name, n] : line) counts[name] = n;
        lines.push_back(counts);
    }
    return lines;
}

// Text that is no number, such as "abc", and a number too large for 64 bits both become -1, so the
// handler goes on to an ordinary account lookup instead of letting an exception out.
std::int64_t idParam(const Call& call) {
    try {
        return std::stoll(call.params.at(0));
    } catch (const std::exception&) {
        return -1;
    }
}

TestResponse state(const Call& call) {
    // One lock covers the whole answer, so accounts, faults, token counts and counters all belong
    // to the same moment.
    std::lock_guard lock(call.sim.mu);
    json accounts = json::array();
    for (const auto& a : call.sim.accounts) accounts.push_back(accountJson(a, true));
    json faults = json::array();
    // Faults are listed in the order they were added.
    for (const auto& f : call.sim.faults) faults.push_back(faultJson(f));
    return jsonResponse(200, {{"lines", call.sim.lineURLs},
                              {"accounts", accounts},
                              {"faults", faults},
                              {"access_tokens", call.sim.accessTokens.size()},
                              {"refresh_tokens", call.sim.refreshTokens.size()},
                              {"counters", countersJsonLocked(call.sim)}});
}

// Every secret the service handed out in this run: full keys, access and refresh tokens and
// install tickets' passwords, so that a test can search whatever the client shows for each.
TestResponse secrets(const Call& call) {
    std::lock_guard lock(call.sim.mu);
    json out = json::array();
    for (const auto& a : call.sim.accounts) {
        for (const auto& k : a.keys) out.push_back(k.value);
    }
    // Both token maps are keyed by the token itself, so the key is the secret. Tickets are keyed
    // by user name, so there the password is taken from the value.
    for (const auto& [token, _] : call.sim.accessTokens) out.push_back(token);
    for (const auto& [token, _] : call.sim.refreshTokens) out.push_back(token);
    for (const auto& [user, ticket] : call.sim.mirror.tickets) out.push_back(ticket.password);
    return jsonResponse(200, {{"secrets", out}});
}

TestResponse counters(const Call& call) {
    std::lock_guard lock(call.sim.mu);
    return jsonResponse(200, {{"lines", countersJsonLocked(call.sim)}});
}

TestResponse resetCounters(const Call& call) {
    std::lock_guard lock(call.sim.mu);
    // Empties each line's counts but keeps the lines themselves, so the array positions in the
    // counters answer do not move.
    for (auto& line : call.sim.counters) line.clear();
    return jsonResponse(200, {{"ok", true}});
}

TestResponse addFault(const Call& call) {
    static const std::vector<std::string> kinds = {"status", "html",     "reset",         "close",
                                                   "hang",   "oversize", "token_invalid", "latency"};
    auto body = controlBody(call);
    if (!body) return badRequest("body must be a JSON object");
    Fault f;
    f.kind = body->value("kind", "status");
    // An unknown kind is refused at once, so a typing error in a test shows up as a 400 and not as
    // a fault that was stored under a wrong name.
    if (std::ranges::find(kinds, f.kind) == kinds.end()) return badRequest("unknown kind " + f.kind);
    f.line = body->value("line", -1);
    // -1 stands for an absent line and passes the check; 0 to 2 name a single line.
    if (f.line < -1 || f.line > 2) return badRequest("line must be 0, 1, 2 or absent");
    f.method = body->value("method", "");
    f.pathPrefix = body->value("path", "/");
    f.status = body->value("status", 0);
    f.body = body->value("body", "");
    f.delay = std::chrono::milliseconds(body->value("delay_ms", 0));
    f.size = body->value("size", std::size_t{0});
    f.remaining = body->value("times", -1);
    // An absent "times" has already become -1, so 0 can only come from the request itself.
    if (f.remaining == 0) return badRequest("times must be positive or absent");
    std::lock_guard lock(call.sim.mu);
    // The id is taken after all checks and under the lock, so a refused request uses none up and
    // two concurrent requests cannot get the same one. The answer carries it back to the test.
    f.id = call.sim.nextFaultID++;
    call.sim.faults.push_back(f);
    return jsonResponse(200, faultJson(f));
}

TestResponse clearFaults(const Call& call) {
    std::lock_guard lock(call.sim.mu);
    // The id counter is left running, so a fault added later does not reuse the id of a cleared
    // one.
    call.sim.faults.clear();
    return jsonResponse(200, {{"ok", true}});
}

TestResponse expireTokens(const Call& call) {
    auto body = controlBody(call);
    if (!body) return badRequest("body must be a JSON object");
    std::lock_guard lock(call.sim.mu);
    // Unknown and expired access tokens are both answered with "token_invalid".
    call.sim.accessTokens.clear();
    // By default the refresh tokens survive, so a client can renew its access token without a
    // password. With "refresh": true the renewal fails as well and the client has to sign in
    // again.
    if (body->value("refresh", false)) call.sim.refreshTokens.clear();
    return jsonResponse(200, {{"ok", true}});
}

TestResponse addAccount(const Call& call) {
    auto body = controlBody(call);
    if (!body) return badRequest("body must be a JSON object");
    std::lock_guard lock(call.sim.mu);
    // The lookup and the insertion share one lock, so two requests with the same address cannot
    // both pass. A body without "email" skips the check.
    if (body->contains("email") && call.sim.accountByEmailLocked(body->value("email", "")))
        return badRequest("e-mail already used");
    return jsonResponse(200, accountJson(call.sim.addAccountLocked(*body), true));
}

TestResponse updateAccount(const Call& call) {
    auto body = controlBody(call);
    if (!body) return badRequest("body must be a JSON object");
    std::lock_guard lock(call.sim.mu);
    SimAccount* a = call.sim.accountByIDLocked(idParam(call));
    if (!a) return jsonResponse(404, {{"error", "no such account"}});
    // Three cases: an absent balance leaves the old one, a number replaces it, and null or another
    // type clears it, after which the account API reports null.
    if (body->contains("balance")) {
        if ((*body)["balance"].is_number()) {
            a->balance = (*body)["balance"].get<double>();
        } else {
            a->balance.reset();
        }
    }
    // Each stored value is its own default, so fields left out keep what they had. The periods are
    // independent: sending only today_cost 1.5 does not raise the week, month or total cost.
    a->needTotp = body->value("need_totp", a->needTotp);
    a->password = body->value("password", a->password);
    a->todayCost = body->value("today_cost", a->todayCost);
    a->weekCost = body->value("week_cost", a->weekCost);
    a->monthCost = body->value("month_cost", a->monthCost);
    a->totalCost = body->value("total_cost", a->totalCost);
    if (body->contains("key_active") && (*body)["key_active"].is_object()) {
        for (auto& [id, active] : (*body)["key_active"].items()) {
            for (auto& k : a->keys) {
                // Entries that name an unknown key or carry something other than a boolean are
                // passed over, and the rest of the update still applies.
                if (k.id == id && active.is_boolean()) k.active = active.get<bool>();
            }
        }
    }
    // Runs after key_active, so a key named in both is removed. Ids that match no key change
    // nothing.
    if (body->contains("remove_keys") && (*body)["remove_keys"].is_array()) {
        for (const auto& id : (*body)["remove_keys"]) {
            if (!id.is_string()) continue;
            std::erase_if(a->keys, [&](const SimKey& k) { return k.id == id.get<std::string>(); });
        }
    }
    return jsonResponse(200, accountJson(*a, true));
}

TestResponse addKey(const Call& call) {
    auto body = controlBody(call);
    if (!body) return badRequest("body must be a JSON object");
    std::lock_guard lock(call.sim.mu);
    SimAccount* a = call.sim.accountByIDLocked(idParam(call));
    if (!a) return jsonResponse(404, {{"error", "no such account"}});
    // The reference is to the key as stored, so it is read while mu is still held. The full value
    // is added to the answer below, which spares the test a separate reveal call.
    SimKey& k = call.sim.addKeyLocked(*a, body->value("name", "密钥"), body->value("active", true));
    json out = keyJson(k);
    out["key"] = k.value;
    return jsonResponse(200, out);
}

TestResponse addNotification(const Call& call) {
    auto body = controlBody(call);
    if (!body) return badRequest("body must be a JSON object");
    std::lock_guard lock(call.sim.mu);
    SimAccount* a = call.sim.accountByIDLocked(idParam(call));
    if (!a) return jsonResponse(404, {{"error", "no such account"}});
    SimNotification n;
    // A chosen id (e.g. 17) lets a test name the item; later automatic ids continue above it.
    n.id = body->value("id", call.sim.nextNotificationID);
    // With the counter at 5, a chosen id 17 moves it to 18, and a later chosen id 3 leaves it at
    // 18. An automatic id simply advances it by one.
    call.sim.nextNotificationID = std::max(call.sim.nextNotificationID, n.id + 1);
    n.kind = body->value("kind", "system");
    n.title = body->value("title", "通知");
    n.body = body->value("body", "");
    n.createdAt = body->value("created_at", nowRfc3339());
    n.read = body->value("read", false);
    a->notifications.push_back(n);
    // The id is returned with the "n:" prefix, in the form that the feed shows and that the read
    // route accepts.
    return jsonResponse(200, {{"id", "n:" + std::to_string(n.id)}});
}

// {"feed": BODY} makes the account's notification feed answer BODY verbatim; {"feed": null}
// goes back to the list.
TestResponse setRawFeed(const Call& call) {
    auto body = controlBody(call);
    // The name must be present even to go back to the list, because null is a meaningful value
    // here and a forgotten field should not reset the feed.
    if (!body || !body->contains("feed")) return badRequest("body must be {\"feed\": ...}");
    std::lock_guard lock(call.sim.mu);
    SimAccount* a = call.sim.accountByIDLocked(idParam(call));
    if (!a) return jsonResponse(404, {{"error", "no such account"}});
    if ((*body)["feed"].is_null())
        a->rawFeed.reset();
    else
        a->rawFeed = (*body)["feed"];
    return jsonResponse(200, {{"ok", true}});
}

TestResponse addAnnouncement(const Call& call) {
    auto body = controlBody(call);
    if (!body) return badRequest("body must be a JSON object");
    std::lock_guard lock(call.sim.mu);
    SimAnnouncement a;
    a.id = call.sim.nextAnnouncementID++;
    a.title = body->value("title", "公告");
    a.content = body->value("content", "");
    // The account API counts an unread item as important only when this is exactly "important";
    // other text is stored and shown unchanged.
    a.priority = body->value("priority", "normal");
    a.createdAt = nowRfc3339();
    // Without "account" the audience is 0 and every account sees the item; with 3, only the
    // account with id 3 does.
    a.audience = body->value("account", std::int64_t{0});
    call.sim.announcements.push_back(a);
    return jsonResponse(200, {{"id", a.id}});
}

}  // namespace

// The account routes pass {id} as the first parameter, which is the one idParam reads.
// Announcements have no {id} in the path because they may be meant for all accounts; their target
// is in the body.
void addControlEndpoints(Router& r) {
    r.add("GET", "/state", state);
    r.add("GET", "/counters", counters);
    r.add("GET", "/secrets", secrets);
    r.add("POST", "/counters/reset", resetCounters);
    r.add("POST", "/faults", addFault);
    r.add("DELETE", "/faults", clearFaults);
    r.add("POST", "/tokens/expire", expireTokens);
    r.add("POST", "/accounts", addAccount);
    r.add("POST", "/accounts/{id}/update", updateAccount);
    r.add("POST", "/accounts/{id}/keys", addKey);
    r.add("POST", "/accounts/{id}/notifications", addNotification);
    r.add("POST", "/accounts/{id}/notifications/feed", setRawFeed);
    r.add("POST", "/announcements", addAnnouncement);
}

}  // namespace corvalet::sim
