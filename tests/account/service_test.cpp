// The session service against the real stand-in service on loopback.

#include "account/service.h"

#include <gtest/gtest.h>

#include <thread>

#include "account/local_secret.h"
#include "sim_fixture.h"

namespace corvalet::account {
namespace {

using nlohmann::json;
using testing::readFile;
namespace fs = std::filesystem;

// Helpers for tests that run a Service against the sim. service() builds a new Service over the
// same data folder, so calling it a second time stands for a restart. Tests then script failures
// with fault() and count the requests the sim received with total().
class ServiceTest : public SimTest {
protected:
    // Signs in to a new account with two active keys and one inactive one.
    std::shared_ptr<Service> signedIn(json fields = json::object()) {
        // A caller's own list replaces these keys altogether. Tests that rely on the default use
        // the order: indexes 0 and 1 are active, 2 is not.
        if (!fields.contains("keys"))
            fields["keys"] = json::array({{{"name", "默认密钥"}, {"active", true}},
                                          {{"name", "工作密钥"}, {"active", true}},
                                          {{"name", "旧密钥"}, {"active", false}}});
        // Each call adds another account and overwrites the field, so after a second call
        // `account` no longer describes the service returned by the first.
        account = addAccount(fields);
        auto svc = service();
        auto r = svc->Login(ctx(), account["email"], account["password"], "");
        // EXPECT and not ASSERT, because the fatal macros return without a value and cannot be
        // used in a function that returns one.
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
        return svc;
    }

    // Reads through a new FileStore, so the result is what was written and not what a service
    // holds in memory.
    std::optional<Saved> savedOnDisk() { return FileStore(dataDir()).Load().value(); }

    // Moves the service's clock so that the access token (valid for an hour on the sim) has
    // `left` seconds remaining.
    static void leaveOnToken(Service& svc, std::chrono::seconds left) {
        // For left = 100 the clock moves 3500 seconds ahead, which leaves a token issued for 3600
        // seconds with 100.
        auto shift = std::chrono::seconds(3600) - left;
        // The shift is captured by value because the service calls this function long after
        // leaveOnToken has returned.
        svc.Now = [shift] { return std::chrono::system_clock::now() + shift; };
    }

    json account;
};

TEST_F(ServiceTest, SignInSavesTheSessionAndSendsTheDevice) {
    // The outer spaces and capitals show where the address is normalised: the identity below is
    // the account's id, a colon and the address trimmed and in lower case, while the snapshot has
    // to match the address as the sim reports it.
    auto svc = signedIn({{"email", "  Mixed.Case@Corvalet.Test "}});
    auto saved = savedOnDisk();
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->RefreshToken.starts_with("rt-"));
    EXPECT_EQ(saved->UserID, account["id"].get<std::int64_t>());
    EXPECT_TRUE(saved->SelectedKeyID.empty());

    EXPECT_EQ(svc->AccountIdentity(), std::to_string(account["id"].get<std::int64_t>()) + ":mixed.case@corvalet.test");
    auto snap = svc->Snapshot();
    EXPECT_TRUE(snap.SignedIn);
    EXPECT_EQ(snap.Email, account["email"]);
    // Signing in does not fetch the key list; the cache stays empty until Keys is called.
    EXPECT_TRUE(svc->CachedKeys().empty());

    json state = sim().control("GET", "/state");
    for (const auto& a : state["accounts"]) {
        if (a["id"] != account["id"]) continue;
        // The id the site received has to equal the one a new store reads from the folder, so it
        // must have been saved and not made up for one request.
        EXPECT_EQ(a["last_device_id"], FileStore(dataDir()).DeviceID());
        EXPECT_EQ(a["last_device_name"], "test-host");
    }
    EXPECT_EQ(readFile(dataDir() / "device-id").size(), 32u);
}

TEST_F(ServiceTest, FailedSignInWritesNothingAndKeepsTheOldSession) {
    account = addAccount();
    auto svc = service();
    // The first failure runs on an empty folder and must not create a session file. The second,
    // further down, runs over a good session and must not touch it.
    auto r = svc->Login(ctx(), account["email"], "wrong", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "邮箱或密码错误");
    EXPECT_FALSE(fs::exists(dataDir() / "session.dat"));
    EXPECT_FALSE(svc->HasSession());

    ASSERT_TRUE(svc->Login(ctx(), account["email"], account["password"], ""));
    // Sealing uses a fresh nonce, so even saving the same session again would change these bytes.
    // Equal bytes afterwards mean that the file was not written.
    std::string before = readFile(dataDir() / "session.dat");
    ASSERT_FALSE(svc->Login(ctx(), account["email"], "wrong again", ""));
    EXPECT_EQ(readFile(dataDir() / "session.dat"), before);
    EXPECT_TRUE(svc->HasSession());
}

TEST_F(ServiceTest, TokenIsRenewedOnlyWhenCloseToExpiry) {
    struct Case {
        int secondsLeft;
        int renewals;
    };
    // The limit is two minutes: 121 seconds left sends no renewal and 119 sends one. At 121 there
    // is just one second to spare for the time the test itself takes between signing in and the
    // call.
    for (auto [left, renewals] : std::vector<Case>{{100, 1}, {130, 0}, {121, 0}, {119, 1}}) {
        SCOPED_TRACE(left);
        auto svc = signedIn();
        std::string rtBefore = savedOnDisk()->RefreshToken;
        // Signing in has already sent requests, so the counters start again here and the totals
        // below belong to the one Me call.
        sim().control("POST", "/counters/reset");
        leaveOnToken(*svc, std::chrono::seconds(left));
        ASSERT_TRUE(svc->Me(ctx()));
        EXPECT_EQ(total("POST /api/client/refresh"), renewals);
        EXPECT_EQ(total("GET /api/client/me"), 1);
        // A renewal rotates the refresh token and saves it.
        EXPECT_EQ(savedOnDisk()->RefreshToken != rtBefore, renewals == 1);
    }
}

// The site's "expires_in" is taken within [0, one day]: a huge value neither overflows the clock
// (which made the token count as expired at once) nor keeps the token from ever being renewed.
TEST_F(ServiceTest, TokenLifetimeFromTheSiteIsBounded) {
    struct Case {
        const char* name;
        std::int64_t expiresIn;
        std::chrono::hours later;  // how far the service's clock moves after signing in
        int renewals;
    };
    // Ten years is cut to 86400 seconds, so 25 hours later the token is an hour past its end and
    // is renewed once; without the upper bound that case would count 0. A negative lifetime
    // becomes 0, so the first call has to renew.
    const Case cases[] = {
        {"largest integer, at once", INT64_MAX, std::chrono::hours(0), 0},
        {"ten years, at once", 315360000, std::chrono::hours(0), 0},
        {"ten years, a day and an hour later", 315360000, std::chrono::hours(25), 1},
        {"an hour, at once", 3600, std::chrono::hours(0), 0},
        {"negative", -100, std::chrono::hours(0), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        account = addAccount();
        // Real tokens from the sim, handed to the service in a sign-in answer with the case's lifetime.
        auto real = client()->Login(ctx(), account["email"], account["password"], "");
        ASSERT_TRUE(real) << real.error().text();
        // The tokens must be ones the sim issued, because Me and, in two cases, the renewal are
        // answered by the sim itself after this one scripted answer.
        json answer = {{"access_token", real->AccessToken},
                       {"refresh_token", real->RefreshToken},
                       {"expires_in", c.expiresIn},
                       {"user", {{"id", real->user.ID}, {"email", real->user.Email}}}};
        fault({{"kind", "status"},
               {"status", 200},
               {"path", "/api/client/login"},
               {"times", 1},
               {"body", answer.dump()}});
        auto svc = service();
        ASSERT_TRUE(svc->Login(ctx(), account["email"], account["password"], ""));
        sim().control("POST", "/counters/reset");
        auto shift = c.later;
        // Moved only after signing in, so the token's end is worked out from the real time and
        // just the later call sees the shifted clock.
        svc->Now = [shift] { return std::chrono::system_clock::now() + shift; };
        auto me = svc->Me(ctx());
        ASSERT_TRUE(me) << me.error().text();
        EXPECT_EQ(total("POST /api/client/refresh"), c.renewals);
        sim().control("DELETE", "/faults");
    }
}

// A sign-in answer that lacks either token is no sign-in: nothing is saved and an earlier session
// stays as it was.
TEST_F(ServiceTest, SignInAnswerWithoutBothTokensFails) {
    account = addAccount();
    auto svc = service();
    // Used up by one request, so the real sign-in further down reaches the sim without clearing
    // any faults.
    fault({{"kind", "status"},
           {"status", 200},
           {"path", "/api/client/login"},
           {"times", 1},
           {"body", R"({"access_token":"at-x","expires_in":3600,"user":{"id":7}})"}});
    auto first = svc->Login(ctx(), account["email"], account["password"], "");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), "站点返回了无法识别的内容");
    EXPECT_FALSE(fs::exists(dataDir() / "session.dat"));
    EXPECT_FALSE(svc->HasSession());

    ASSERT_TRUE(svc->Login(ctx(), account["email"], account["password"], ""));
    std::string before = readFile(dataDir() / "session.dat");
    std::string identity = svc->AccountIdentity();

    // Where these bodies carry a user, its id is 7 with another address or none. If the service
    // took over the user before checking the tokens, the identity compared below would change.
    const std::pair<const char*, const char*> answers[] = {
        {"no refresh token", R"({"access_token":"at-x","expires_in":3600,"user":{"id":7,"email":"x@corvalet.test"}})"},
        {"no access token", R"({"refresh_token":"rt-x","expires_in":3600,"user":{"id":7,"email":"x@corvalet.test"}})"},
        {"empty tokens", R"({"access_token":"","refresh_token":"","user":{"id":7}})"},
        {"empty object", "{}"},
    };
    for (const auto& [name, body] : answers) {
        SCOPED_TRACE(name);
        // These faults have no "times" and stay until deleted, so the previous body is cleared
        // before the next one is set.
        sim().control("DELETE", "/faults");
        fault({{"kind", "status"}, {"status", 200}, {"path", "/api/client/login"}, {"body", body}});
        auto r = svc->Login(ctx(), account["email"], account["password"], "");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "站点返回了无法识别的内容");
        EXPECT_EQ(readFile(dataDir() / "session.dat"), before);
        EXPECT_EQ(svc->AccountIdentity(), identity);
    }
    sim().control("DELETE", "/faults");
    // Beyond the unchanged file, the earlier session still has to work for a real call.
    EXPECT_TRUE(svc->Me(ctx()));
}

TEST_F(ServiceTest, ConcurrentCallersShareOneRenewal) {
    auto svc = signedIn();
    sim().control("POST", "/counters/reset");
    // 30 seconds is below the renewal limit, so each of the four callers finds the token due.
    leaveOnToken(*svc, std::chrono::seconds(30));
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    // Adds 1 for each call that succeeds. The counter is atomic because the threads may add at the
    // same time.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ok += svc->Me(ctx()).has_value(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 4);
    // One caller renews and the others go on with its result. Since a renewal rotates the refresh
    // token, callers renewing on their own could each replace what another had just saved.
    EXPECT_EQ(total("POST /api/client/refresh"), 1);
}

TEST_F(ServiceTest, RejectedTokenIsRenewedAndTheCallRepeatedOnce) {
    auto svc = signedIn();
    sim().control("POST", "/counters/reset");
    fault({{"kind", "token_invalid"}, {"path", "/api/client/me"}, {"times", 1}});
    auto me = svc->Me(ctx());
    ASSERT_TRUE(me) << me.error().text();
    EXPECT_EQ(me->ID, account["id"].get<std::int64_t>());
    EXPECT_EQ(total("POST /api/client/refresh"), 1);
    // The rejected call and its repeat after the renewal.
    EXPECT_EQ(total("GET /api/client/me"), 2);

    // A second rejection is final.
    sim().control("POST", "/counters/reset");
    // Two rejections cover the first call and its repeat. The body gives the text that has to
    // reach the caller unchanged.
    fault({{"kind", "token_invalid"}, {"path", "/api/client/me"}, {"times", 2}, {"body", "令牌无效"}});
    auto again = svc->Me(ctx());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "令牌无效");
    ASSERT_NE(again.error().api(), nullptr);
    EXPECT_EQ(again.error().api()->Status, 401);
    EXPECT_EQ(total("POST /api/client/refresh"), 1);
    EXPECT_EQ(total("GET /api/client/me"), 2);
    // The renewal between the two rejections worked, so the session itself is still good. Only a
    // refused renewal signs out, as in SiteEndingTheSessionSignsOutOnce.
    EXPECT_TRUE(svc->HasSession());
}

TEST_F(ServiceTest, SiteEndingTheSessionSignsOutOnce) {
    auto svc = signedIn();
    std::vector<std::string> calls;
    svc->OnLoggedOut = [&](const std::string& why) { calls.push_back(why); };
    // With the refresh tokens expired too, the renewal is refused as well. That refusal is what
    // ends the session, removes the file and runs the callback.
    sim().control("POST", "/tokens/expire", {{"refresh", true}});

    auto r = svc->Me(ctx());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "登录已失效，请重新登录");
    EXPECT_TRUE(r.error().error().is(kSessionGone)) << "callers branch on the kind, not the text";
    EXPECT_EQ(calls, std::vector<std::string>{"登录已失效，请重新登录"});
    EXPECT_FALSE(fs::exists(dataDir() / "session.dat"));
    EXPECT_FALSE(svc->HasSession());
    EXPECT_EQ(svc->AccountIdentity(), "");

    // From here on the service is simply signed out, so the text differs from the first failure
    // while the kind stays kSessionGone.
    auto later = svc->Keys(ctx());
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().text(), "尚未登录");
    EXPECT_TRUE(later.error().error().is(kSessionGone));
    EXPECT_FALSE(svc->Validate(ctx()).Valid);
    // The calls made after the session ended do not report it again.
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(ServiceTest, UnreachableRenewalKeepsTheSession) {
    auto svc = signedIn();
    std::string before = readFile(dataDir() / "session.dat");
    // A fresh service (a restart) has no access token and must renew first.
    auto restarted = service();
    // Names no line, so the renewal cannot get through by moving to another one.
    fault({{"kind", "reset"}, {"path", "/api/client/refresh"}});
    auto v = restarted->Validate(ctx());
    // Valid together with an Error means that the session could not be checked. A lost connection
    // says nothing about whether the site still accepts the session, so it is kept.
    EXPECT_TRUE(v.Valid);
    ASSERT_TRUE(v.Error);
    EXPECT_TRUE(v.Error->text().starts_with("无法连接 ")) << v.Error->text();
    EXPECT_TRUE(restarted->HasSession());
    EXPECT_EQ(readFile(dataDir() / "session.dat"), before);

    sim().control("DELETE", "/faults");
    EXPECT_TRUE(restarted->Validate(ctx()).Valid);
    EXPECT_FALSE(restarted->Validate(ctx()).Error);
}

TEST_F(ServiceTest, RotatesToTheNextLineAndStaysThere) {
    auto svc = signedIn();
    sim().control("POST", "/counters/reset");
    fault({{"kind", "reset"}, {"line", 0}, {"method", "GET"}});
    ASSERT_TRUE(svc->Me(ctx()));
    EXPECT_EQ(sim().count(0, "GET /api/client/me"), 1);
    EXPECT_EQ(sim().count(1, "GET /api/client/me"), 1);
    sim().control("DELETE", "/faults");
    ASSERT_TRUE(svc->Me(ctx()));
    EXPECT_EQ(sim().count(0, "GET /api/client/me"), 1);
    EXPECT_EQ(sim().count(1, "GET /api/client/me"), 2);
}

TEST_F(ServiceTest, SignInWhoseConnectionWasResetIsNotRepeated) {
    account = addAccount();
    auto svc = service();
    // Unlike the GET in RotatesToTheNextLineAndStaysThere, a sign-in does not move on to the next
    // line. After a reset the client cannot know whether the site has already acted on the
    // request.
    fault({{"kind", "reset"}, {"line", 0}, {"path", "/api/client/login"}, {"times", 1}});
    auto r = svc->Login(ctx(), account["email"], account["password"], "");
    ASSERT_FALSE(r);
    // The message names the line that was tried, which here is the first.
    EXPECT_TRUE(r.error().text().starts_with("无法连接 " + sim().lines()[0] + "：")) << r.error().text();
    EXPECT_EQ(sim().count(0, "POST /api/client/login"), 1);
    EXPECT_EQ(sim().count(1, "POST /api/client/login"), 0);
    EXPECT_EQ(sim().count(2, "POST /api/client/login"), 0);
    EXPECT_FALSE(fs::exists(dataDir() / "session.dat"));
}

TEST_F(ServiceTest, KeysRevealOnlyActiveOnesOnce) {
    auto svc = signedIn();
    sim().control("POST", "/counters/reset");
    auto keys = svc->Keys(ctx());
    ASSERT_TRUE(keys) << keys.error().text();
    ASSERT_EQ(keys->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& want = account["keys"][i];
        EXPECT_EQ((*keys)[i].ID, want["id"]);
        EXPECT_EQ((*keys)[i].Name, want["name"]);
        // An inactive key stays in the list, but with an empty value.
        EXPECT_EQ((*keys)[i].Key, want["active"].get<bool>() ? want["key"].get<std::string>() : "") << i;
    }
    // Two requests for three keys: none is sent for the inactive one.
    EXPECT_EQ(total("POST /api/client/keys/{id}/reveal"), 2);
    EXPECT_EQ(svc->CachedKeys().size(), 3u);

    // Known values are not revealed again.
    ASSERT_TRUE(svc->Keys(ctx()));
    EXPECT_EQ(total("POST /api/client/keys/{id}/reveal"), 2);

    // A key that leaves the list leaves the cache; a new one is revealed.
    std::string id = account["id"].dump();
    sim().control("POST", "/accounts/" + id + "/update", {{"remove_keys", {account["keys"][0]["id"]}}});
    json added = sim().control("POST", "/accounts/" + id + "/keys", {{"name", "新密钥"}});
    auto next = svc->Keys(ctx());
    ASSERT_TRUE(next);
    // Three keys, less the removed one, plus the new one. The new key comes last, at index 2.
    ASSERT_EQ(next->size(), 3u);
    EXPECT_EQ((*next)[0].ID, account["keys"][1]["id"]);
    EXPECT_EQ((*next)[0].Key, account["keys"][1]["key"]);
    EXPECT_EQ((*next)[2].Key, added["key"]);
    // Only the new key added a request, 2 + 1 = 3; the active key that stayed kept the value it
    // already had.
    EXPECT_EQ(total("POST /api/client/keys/{id}/reveal"), 3);
}

TEST_F(ServiceTest, FailedRevealLeavesTheKeyWithoutValue) {
    auto svc = signedIn();
    // The path names the first key only, so the second one's reveal still works. The failed one
    // neither fails the whole list nor stops the others.
    fault({{"kind", "status"},
           {"status", 500},
           {"path", "/api/client/keys/" + account["keys"][0]["id"].get<std::string>()}});
    auto keys = svc->Keys(ctx());
    ASSERT_TRUE(keys);
    EXPECT_EQ((*keys)[0].Key, "");
    EXPECT_EQ((*keys)[1].Key, account["keys"][1]["key"]);
}

TEST_F(ServiceTest, SelectionIsSavedAndSurvivesARestart) {
    auto svc = signedIn({{"keys", json::array({{{"name", "同名"}, {"active", true}},
                                               {{"name", "同名"}, {"active", true}},
                                               {{"name", "停用"}, {"active", false}}})}});
    // The name exists on the site, but a selection is checked against the fetched list, which is
    // still empty.
    EXPECT_EQ(svc->SelectKey("x", "同名").error().text(),
              "这把密钥不存在或已停用，请刷新密钥列表");  // list not fetched
    ASSERT_TRUE(svc->Keys(ctx()));

    // By full value, even when two keys share a name.
    ASSERT_TRUE(svc->SelectKey(account["keys"][1]["key"], "同名"));
    EXPECT_EQ(svc->Selected().ID, account["keys"][1]["id"]);
    // The new service has fetched no keys, so id and name can only come from the saved session.
    auto restarted = service();
    EXPECT_EQ(restarted->Selected().ID, account["keys"][1]["id"]);
    EXPECT_EQ(restarted->Selected().Name, "同名");
    EXPECT_EQ(restarted->Snapshot().KeyName, "同名");

    // By name when no full value is given: the first match.
    ASSERT_TRUE(svc->SelectKey("", "同名"));
    EXPECT_EQ(service()->Selected().ID, account["keys"][0]["id"]);

    struct Bad {
        std::string full, name;
    };
    // The last case has a name that exists but a full value that does not. It is refused, so a
    // wrong value does not fall back to the name.
    for (const auto& [full, name] : std::vector<Bad>{{"", "停用"}, {"", "没有这个"}, {"cv-nope", "同名"}}) {
        auto r = svc->SelectKey(full, name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().text(), "这把密钥不存在或已停用，请刷新密钥列表");
    }
    // Refused selections leave the saved one as it was.
    EXPECT_EQ(service()->Selected().ID, account["keys"][0]["id"]);

    ASSERT_TRUE(svc->Logout(ctx()));
    EXPECT_EQ(svc->SelectKey("", "同名").error().text(), "尚未登录");
}

TEST_F(ServiceTest, SignOutClearsEverythingAndEndsTheSiteSession) {
    auto svc = signedIn();
    // Fills the cache first, so that finding it empty after signing out proves something.
    ASSERT_TRUE(svc->Keys(ctx()));
    // Read now, because signing out deletes the file and the token is needed below to ask the site
    // about it.
    std::string refresh = savedOnDisk()->RefreshToken;
    bool called = false;
    svc->OnLoggedOut = [&](const std::string&) { called = true; };
    ASSERT_TRUE(svc->Logout(ctx()));
    EXPECT_FALSE(fs::exists(dataDir() / "session.dat"));
    EXPECT_TRUE(svc->CachedKeys().empty());
    EXPECT_FALSE(svc->HasSession());
    // The callback is for sessions that the site ends; a sign-out the caller asked for does not
    // run it.
    EXPECT_FALSE(called);
    EXPECT_EQ(total("POST /api/client/logout"), 1);
    // The site forgot the refresh token: using it now fails.
    auto c = client();
    auto r = c->Refresh(ctx(), refresh);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsAuthRejected(r.error()));
    // Signing out again is harmless and sends nothing.
    ASSERT_TRUE(svc->Logout(ctx()));
    EXPECT_EQ(total("POST /api/client/logout"), 1);
}

TEST_F(ServiceTest, SignOutEndsLocallyWhenTheSiteHangs) {
    auto svc = signedIn();
    fault({{"kind", "hang"}, {"path", "/api/client/logout"}});
    // Logout has to come back and report success although the site never answers, with the session
    // file gone all the same.
    ASSERT_TRUE(svc->Logout(ctx()));
    EXPECT_FALSE(fs::exists(dataDir() / "session.dat"));
}

TEST_F(ServiceTest, OverviewKeepsTheLastGoodBalance) {
    auto svc = signedIn({{"balance", 42.5}, {"week_cost", 30.0}});
    auto first = svc->Overview(ctx());
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->Fresh);
    EXPECT_EQ(first->Balance, 42.5);
    ASSERT_TRUE(first->FetchedAt);

    // A null balance makes the next answer unusable as an overview. The changed week cost is there
    // to show whether any part of that answer gets through.
    sim().control("POST", "/accounts/" + account["id"].dump() + "/update", {{"balance", nullptr}, {"week_cost", 99.0}});
    auto second = svc->Overview(ctx());
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->Fresh);
    EXPECT_EQ(second->Balance, 42.5);
    // Still 30 and not 99: the earlier overview is returned as a whole, so an old balance is not
    // mixed with newer figures. Fresh and the unchanged FetchedAt tell the caller its age.
    EXPECT_DOUBLE_EQ(second->Week.Cost, 30.0);
    EXPECT_EQ(second->FetchedAt, first->FetchedAt);

    // Without an earlier balance there is nothing to show.
    auto other = signedIn({{"balance", nullptr}});
    auto none = other->Overview(ctx());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "暂时无法读取余额，请稍后再试");

    // Failures are returned as they came, not covered by the cache.
    fault({{"kind", "status"}, {"status", 500}, {"path", "/api/client/overview"}});
    // This service does hold a good overview from above, yet the HTTP error is returned: only an
    // answer without a balance is covered by the earlier one.
    auto failed = svc->Overview(ctx());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "请求失败（HTTP 500）");
}

TEST_F(ServiceTest, OtherSiteCallsRunWithTheSession) {
    auto svc = signedIn();
    auto ticket = svc->ToolInstallTicket(ctx(), "codex");
    ASSERT_TRUE(ticket) << ticket.error().text();
    EXPECT_FALSE(ticket->Password.empty());
    EXPECT_EQ(ticket->ExpiresIn, 600);
    ASSERT_TRUE(svc->ToolVersions(ctx()));

    std::string id = account["id"].dump();
    json n = sim().control("POST", "/accounts/" + id + "/notifications", {{"title", "充值成功"}});
    auto feed = svc->Notifications(ctx());
    ASSERT_TRUE(feed) << feed.error().text();
    ASSERT_FALSE(feed->Items.empty());
    EXPECT_EQ(feed->Items[0].ID, n["id"]);
    EXPECT_FALSE(feed->Items[0].IsRead);
    ASSERT_TRUE(svc->MarkNotificationsRead(ctx(), {n["id"]}));
    EXPECT_TRUE(svc->Notifications(ctx())->Items[0].IsRead);
    // An id of this kind is refused with its own message and not passed over as if it had been
    // marked.
    EXPECT_EQ(svc->MarkNotificationsRead(ctx(), {"n:0"}).error().text(), "通知编号不正确");

    auto ann = svc->Announcements(ctx());
    ASSERT_TRUE(ann);
    ASSERT_FALSE(ann->Announcements.empty());
    ASSERT_TRUE(svc->MarkAnnouncementsRead(ctx(), {ann->Announcements[0].ID}));
    EXPECT_TRUE(svc->Announcements(ctx())->Announcements[0].IsRead);

    // Nothing is sent for an empty list, not even a token renewal.
    sim().control("POST", "/counters/reset");
    // Ten seconds left would make any call that needs the token renew it first, so a count of 0
    // shows that an empty list returns before the token is looked at.
    leaveOnToken(*svc, std::chrono::seconds(10));
    ASSERT_TRUE(svc->MarkAnnouncementsRead(ctx(), {}));
    ASSERT_TRUE(svc->MarkNotificationsRead(ctx(), {}));
    EXPECT_EQ(total("POST /api/client/refresh"), 0);
}

TEST_F(ServiceTest, SignedOutCallsFailWithoutSending) {
    auto svc = service();
    EXPECT_EQ(svc->Keys(ctx()).error().text(), "尚未登录");
    EXPECT_EQ(svc->Overview(ctx()).error().text(), "尚未登录");
    EXPECT_TRUE(svc->Overview(ctx()).error().error().is(kSessionGone));
    EXPECT_FALSE(svc->Validate(ctx()).Valid);
    // Not valid and no Error: being signed out is a plain answer. A site that cannot be reached
    // gives the opposite pair, valid with an Error.
    EXPECT_FALSE(svc->Validate(ctx()).Error);
    EXPECT_EQ(total("POST /api/client/refresh"), 0);
}

TEST_F(ServiceTest, DamagedSessionFileMeansSignedOut) {
    // Written before the service is built, so that the service finds it at its start.
    testing::writeFile(dataDir() / "session.dat", "garbage");
    auto svc = service();
    EXPECT_FALSE(svc->HasSession());
    // The content has no form the store knows, so it counts as damaged and the file is removed.
    EXPECT_FALSE(fs::exists(dataDir() / "session.dat"));
}

}  // namespace
}  // namespace corvalet::account

namespace corvalet::account {
namespace {

TEST(NewAccountService, UsesTheBuildsLinesAndTheDataFolder) {
    testing::TempDir tmp;
    auto svc = NewAccountService(tmp.path());
    EXPECT_FALSE(svc->HasSession());
    // This service does not come from the sim fixture. With no session, Keys fails before anything
    // is sent, so the test needs no network.
    EXPECT_EQ(svc->Keys(base::Context::background()).error().text(), "尚未登录");
    EXPECT_FALSE(hostName().empty());
}

}  // namespace
}  // namespace corvalet::account
