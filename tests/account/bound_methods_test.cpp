// The application's account methods against the real stand-in service.
#include "config/build_config.h"

#include "account/bound_methods.h"

#include <gtest/gtest.h>

#include "sim_fixture.h"
#include "stderr_capture.h"

namespace corvalet::account {
namespace {

using nlohmann::json;
using testing::readFile;
using testing::StderrCapture;
namespace fs = std::filesystem;

// Gives each test a fresh account with one active and one disabled key, and builds AccountMethods
// objects whose hooks report to the fixture. The counters and emitted statuses belong to the
// fixture, so several objects made in one test add to the same values.
class BoundMethodsTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        // The usage test relies on these amounts: it derives the daily average and the days
        // remaining from week_cost and balance.
        account = addAccount({{"balance", 100.0},
                              {"week_cost", 30.0},
                              {"today_cost", 4.5},
                              {"keys", json::array({{{"name", "默认密钥"}, {"active", true}},
                                                    {{"name", "旧密钥"}, {"active", false}}})}});
    }

    // Calling this twice in a test imitates a restart: the second object starts anew, and what it
    // knows of the session comes from the stored data.
    std::unique_ptr<AccountMethods> methods(ClientOptions options = {}) {
        auto m = std::make_unique<AccountMethods>(service(std::move(options)));
        m->AfterLogin = [this] { ++afterLogin; };
        m->AfterLogout = [this] { ++afterLogout; };
        m->EmitStatus = [this](const StatusInfo& s) { emitted.push_back(s); };
        return m;
    }

    std::string email() const { return account["email"]; }
    std::string password() const { return account["password"]; }
    std::string fullKey(int i) const { return account["keys"][i]["key"]; }

    json account;
    int afterLogin = 0, afterLogout = 0;
    std::vector<StatusInfo> emitted;
};

// Follows the state from signed out, through signed in without a key, to connected. Signing in
// alone leaves the state idle; a selected key is what connects.
TEST_F(BoundMethodsTest, SignInListsKeysAndSelectionConnects) {
    auto m = methods();
    EXPECT_EQ(m->GetStatus().State, "idle");
    EXPECT_FALSE(m->HasSavedKey());

    auto keys = m->Login(email(), password());
    ASSERT_TRUE(keys) << keys.error().text();
    ASSERT_EQ(keys->size(), 2u);
    EXPECT_EQ((*keys)[0].Key, fullKey(0));
    EXPECT_EQ((*keys)[0].Status, "active");
    // The disabled key comes with its preview only, while the active one above carries its full
    // text.
    EXPECT_EQ((*keys)[1].Key, account["keys"][1]["preview"]);
    EXPECT_EQ((*keys)[1].Status, "disabled");
    EXPECT_EQ(afterLogin, 1);
    EXPECT_EQ(m->GetCachedKeys().size(), 2u);
    EXPECT_TRUE(m->HasSavedKey());

    // Still idle after the sign-in, but the status now names the account.
    StatusInfo idle = m->GetStatus();
    EXPECT_EQ(idle.State, "idle");
    EXPECT_EQ(idle.Email, email());

    ASSERT_TRUE(m->SelectKey(fullKey(0), "默认密钥"));
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].State, "connected");
    EXPECT_EQ(emitted[0].KeyName, "默认密钥");
    EXPECT_EQ(m->GetStatus().State, "connected");

    // A key without its full text cannot be selected, and the refused attempt emits no second
    // status.
    EXPECT_FALSE(m->SelectKey("", "旧密钥"));
    EXPECT_EQ(emitted.size(), 1u);
}

// A correct password on a two-step account must end as a refusal that leaves nothing behind: no
// AfterLogin call and no session file.
TEST_F(BoundMethodsTest, TwoStepAccountsAreRefused) {
    sim().control("POST", "/accounts/" + account["id"].dump() + "/update", {{"need_totp", true}});
    auto m = methods();
    auto r = m->Login(email(), password());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "该账号开启了两步验证，客户端暂不支持，请先在网页端使用");
    EXPECT_EQ(afterLogin, 0);
    EXPECT_FALSE(fs::exists(dataDir() / "session.dat"));

    // With two-step still switched on, a wrong password gets the ordinary credentials message, so
    // the two failures stay distinguishable.
    auto wrong = m->Login(email(), "nope");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text(), "邮箱或密码错误");
}

// Checks the order inside Logout: RestoreAll runs while the session still exists, and only
// afterwards are the session file, cached keys and connected state gone.
TEST_F(BoundMethodsTest, SignOutRestoresToolsFirstAndClearsTheSession) {
    // Two tool files that a takeover changed; the restore puts the originals back.
    fs::path claude = tmp / "home" / ".claude" / "settings.json";
    fs::path codex = tmp / "home" / ".codex" / "config.toml";
    const std::string claudeOriginal = "{\n  \"theme\": \"dark\"\n}\n";
    const std::string codexOriginal = "model = \"o4\"\n";
    // Both files start with content that differs from the originals, so the comparisons after
    // Logout pass only if the restore really ran.
    testing::writeFile(claude, "{\"env\":{\"ANTHROPIC_AUTH_TOKEN\":\"" + fullKey(0) + "\"}}");
    testing::writeFile(codex, "model_provider = \"corvalet\"\n");

    auto m = methods();
    ASSERT_TRUE(m->Login(email(), password()));
    bool sessionDuringRestore = false;
    m->RestoreAll = [&]() -> base::Status {
        // Recorded inside the callback because this is the only moment that shows the order; after
        // Logout the session is gone either way. Both the loaded session and its file must be
        // present.
        sessionDuringRestore = m->service().HasSession() && fs::exists(dataDir() / "session.dat");
        testing::writeFile(claude, claudeOriginal);
        testing::writeFile(codex, codexOriginal);
        return {};
    };
    ASSERT_TRUE(m->Logout());
    EXPECT_TRUE(sessionDuringRestore);
    EXPECT_EQ(readFile(claude), claudeOriginal);
    EXPECT_EQ(readFile(codex), codexOriginal);
    EXPECT_FALSE(fs::exists(dataDir() / "session.dat"));
    EXPECT_EQ(afterLogout, 1);
    EXPECT_EQ(m->GetStatus().State, "idle");
    EXPECT_TRUE(m->GetCachedKeys().empty());
    // The service is told of the sign-out exactly once.
    EXPECT_EQ(total("POST /api/client/logout"), 1);
}

// A failed or impossible restore must not trap the user in the session: Logout succeeds in each
// case, deletes the session file and writes the reason to the error log.
TEST_F(BoundMethodsTest, SignOutGoesOnWhenToolsCannotBeRestored) {
    // A null restore stands for a missing RestoreAll hook; startError then decides whether the log
    // gives the start error or the general text.
    struct Case {
        const char* name;
        std::function<base::Status()> restore;
        std::function<std::optional<base::Error>()> startError;
        std::string logged;
    };
    std::vector<Case> cases = {
        {"restore fails", [] { return base::Status(base::fail("磁盘已满")); }, nullptr,
         "退出登录：还原工具配置失败（已继续退出登录），可以在工具管理里手动处理：磁盘已满"},
        {"core failed to start", nullptr, [] { return std::optional<base::Error>(base::Error("状态文件损坏")); },
         "退出登录：无法还原工具配置：状态文件损坏"},
        {"no core at all", nullptr, nullptr, "退出登录：无法还原工具配置：本地业务尚未初始化"},
    };
    // Each round signs in anew, because the Logout of the round before removed the session.
    for (auto& c : cases) {
        auto m = methods();
        ASSERT_TRUE(m->Login(email(), password())) << c.name;
        m->RestoreAll = c.restore;
        m->CoreStartError = c.startError;
        // The capture begins after the sign-in, so the log holds only what Logout writes.
        StderrCapture capture(tmp / "stderr.txt");
        auto r = m->Logout();
        std::string log = capture.stop();
        EXPECT_TRUE(r) << c.name;
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << ": " << log;
        EXPECT_FALSE(fs::exists(dataDir() / "session.dat")) << c.name;
    }
}

// Separates a site that cannot be reached from a site that rejects the session. The first keeps
// the saved session, the second removes it, so a network failure does not sign the user out.
TEST_F(BoundMethodsTest, HasSavedKeyFollowsTheSession) {
    auto m = methods();
    ASSERT_TRUE(m->Login(email(), password()));
    // After a restart with the site unreachable the session still counts.
    auto restarted = methods();
    // The fault covers the refresh path alone, which is the call a restarted client needs to renew
    // its session.
    fault({{"kind", "reset"}, {"path", "/api/client/refresh"}});
    EXPECT_TRUE(restarted->HasSavedKey());
    EXPECT_TRUE(fs::exists(dataDir() / "session.dat"));
    // Once the site has ended it, it does not.
    sim().control("DELETE", "/faults");
    // With the fault lifted and the refresh tokens expired, the site itself now answers with a
    // refusal.
    sim().control("POST", "/tokens/expire", {{"refresh", true}});
    EXPECT_FALSE(restarted->HasSavedKey());
    EXPECT_FALSE(fs::exists(dataDir() / "session.dat"));
}

// Checks the figures computed from the overview and that ObserveBalance hears a balance only when
// the service has really sent one.
TEST_F(BoundMethodsTest, UsageSummaryFeedsFreshBalancesOnly) {
    auto m = methods();
    struct Seen {
        std::string identity;
        double balance;
    };
    std::vector<Seen> seen;
    m->ObserveBalance = [&](const std::string& id, double balance, std::chrono::system_clock::time_point) {
        seen.push_back({id, balance});
    };
    std::tm wed{};
    // Noon on Wednesday, 12 March 2025, in local time; the -1 lets mktime work out daylight
    // saving. The fixed day matters because the average depends on how much of the week has
    // passed.
    wed.tm_year = 125, wed.tm_mon = 2, wed.tm_mday = 12, wed.tm_hour = 12, wed.tm_isdst = -1;
    m->Now = [t = std::chrono::system_clock::from_time_t(std::mktime(&wed))] { return t; };
    ASSERT_TRUE(m->Login(email(), password()));

    auto s = m->GetUsageSummary();
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_DOUBLE_EQ(s->Prepaid.BalanceUSD, 100);
    EXPECT_DOUBLE_EQ(s->Prepaid.TodayUSD, 4.5);
    // The 30 of week_cost spread over Monday to Wednesday is 10 a day, and a balance of 100 at 10
    // a day lasts the 10 days expected next.
    EXPECT_DOUBLE_EQ(s->Prepaid.Last7dAvgDailyUSD, 10);
    EXPECT_EQ(s->Prepaid.EstimatedDaysRemaining, 10);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].identity, m->service().AccountIdentity());
    EXPECT_EQ(seen[0].balance, 100);

    // The service now answers without a balance. The summary goes on showing the earlier 100, but
    // that old value must not be observed again as if it were new.
    sim().control("POST", "/accounts/" + account["id"].dump() + "/update", {{"balance", nullptr}});
    auto cached = m->GetUsageSummaryForKey("ignored");
    ASSERT_TRUE(cached);
    EXPECT_DOUBLE_EQ(cached->Prepaid.BalanceUSD, 100);
    EXPECT_EQ(seen.size(), 1u);

    // An ended window lifetime stops the call before anything is sent.
    auto ended = base::Context::withCancel(base::Context::background());
    ended.cancel();
    m->Lifetime = [ended] { return ended; };
    // Sets the request counts to zero, so the total checked below covers only the call made with
    // the ended lifetime.
    sim().control("POST", "/counters/reset");
    auto r = m->GetUsageSummary();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "context canceled");
    EXPECT_EQ(total("GET /api/client/overview"), 0);
}

// A failed key fetch must change nothing: after each kind of bad answer the session file, cached
// keys and connected state equal what they were before.
TEST_F(BoundMethodsTest, BadAnswersGiveTheirErrorsAndWriteNothing) {
    struct Case {
        const char* name;
        json fault;
        std::string error;  // the whole message, or its beginning when it ends with "："
    };
    std::vector<Case> cases = {
        {"html page", {{"kind", "html"}}, "站点返回了无法识别的内容"},
        {"wrong types",
         {{"kind", "status"}, {"status", 200}, {"body", R"({"keys":[{"id":5,"active":"yes"}]})"}},
         "站点返回了无法识别的内容"},
        {"keys not a list",
         {{"kind", "status"}, {"status", 200}, {"body", R"({"keys":"none"})"}},
         "站点返回了无法识别的内容"},
        {"body over the cap", {{"kind", "oversize"}, {"size", 5 * 1024 * 1024}}, "站点返回了无法识别的内容"},
        {"html error page", {{"kind", "html"}, {"status", 500}}, "请求失败（HTTP 500）"},
        {"hanging connection", {{"kind", "hang"}}, "无法连接 "},
    };
    ClientOptions o;
    // Short enough to keep the hanging case quick, long enough that reading up to the 4 MiB cap
    // of the oversize case finishes on a busy test machine.
    o.requestTimeout = std::chrono::seconds(5);
    auto m = methods(o);
    ASSERT_TRUE(m->Login(email(), password()));
    ASSERT_TRUE(m->SelectKey(fullKey(0), "默认密钥"));
    // The snapshots are taken after sign-in and selection, since those steps may change the stored
    // state themselves.
    const std::string session = readFile(dataDir() / "session.dat");
    const json cachedBefore = m->GetCachedKeys();

    for (auto& c : cases) {
        json f = c.fault;
        f["path"] = "/api/client/keys";
        // Removes the fault of the previous case, so that exactly one is active and a failure
        // belongs to the case named in its message.
        sim().control("DELETE", "/faults");
        fault(f);
        auto r = m->FetchKeys();
        ASSERT_FALSE(r) << c.name;
        // Only the beginning is compared, which lets the connection error pass whatever follows
        // its fixed opening words.
        EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.name << ": " << r.error().text();
        EXPECT_EQ(readFile(dataDir() / "session.dat"), session) << c.name;
        EXPECT_EQ(json(m->GetCachedKeys()), cachedBefore) << c.name;
        EXPECT_EQ(m->GetStatus().State, "connected") << c.name;
    }
}

// The sign-in counterpart of the test above: a bad answer to the login request must leave no
// session file, call no AfterLogin hook and cause no repeated request.
TEST_F(BoundMethodsTest, BadSignInAnswersLeaveNoSession) {
    struct Case {
        const char* name;
        json fault;
        std::string error;
    };
    std::vector<Case> cases = {
        {"html page", {{"kind", "html"}}, "站点返回了无法识别的内容"},
        {"wrong types",
         {{"kind", "status"}, {"status", 200}, {"body", R"({"access_token":1,"user":{"id":"x"}})"}},
         "站点返回了无法识别的内容"},
        {"body over the cap", {{"kind", "oversize"}}, "站点返回了无法识别的内容"},
        {"maintenance page", {{"kind", "html"}, {"status", 503}}, "请求失败（HTTP 503）"},
        {"hanging connection", {{"kind", "hang"}}, "无法连接 "},
    };
    ClientOptions o;
    // Bounds the wait in the hanging case.
    o.requestTimeout = std::chrono::milliseconds(800);
    for (auto& c : cases) {
        json f = c.fault;
        f["path"] = "/api/client/login";
        sim().control("DELETE", "/faults");
        // Counts start from zero in each case, otherwise the single login request expected below
        // would add up over the loop.
        sim().control("POST", "/counters/reset");
        fault(f);
        auto m = methods(o);
        auto r = m->Login(email(), password());
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.name << ": " << r.error().text();
        EXPECT_FALSE(fs::exists(dataDir() / "session.dat")) << c.name;
        // This counter is never reset between the cases, so a call in an earlier one would show
        // here too.
        EXPECT_EQ(afterLogin, 0) << c.name;
        // A sign-in is never sent twice.
        EXPECT_EQ(total("POST /api/client/login"), 1) << c.name;
    }
}

// Runs a session with sign-in, renewal, selection, usage, a failure and sign-out under one
// capture, gathers the secrets in use on the way and then searches the whole log for them.
TEST_F(BoundMethodsTest, LogsOfAFullSessionHoldNoSecrets) {
    StderrCapture capture(tmp / "stderr.txt");
    std::vector<std::string> secrets = {password(), fullKey(0), fullKey(1)};
    {
        // The object is destroyed at the end of this block, before the capture stops, so lines
        // written while it is torn down are searched as well.
        auto m = methods();
        m->RestoreAll = [] { return base::Status(base::fail("还原失败")); };
        ASSERT_TRUE(m->Login(email(), password()));
        secrets.push_back(FileStore(dataDir()).Load().value()->RefreshToken);
        secrets.push_back(m->service().accessToken(ctx(), "").value());
        // A rejected token on the way: renewal and a repeated call.
        fault({{"kind", "token_invalid"}, {"path", "/api/client/keys"}, {"times", 1}});
        ASSERT_TRUE(m->FetchKeys());
        // Both tokens are collected again because the renewal may have replaced them; the earlier
        // ones stay in the list, since they must not appear either.
        secrets.push_back(FileStore(dataDir()).Load().value()->RefreshToken);
        secrets.push_back(m->service().accessToken(ctx(), "").value());
        ASSERT_TRUE(m->SelectKey(fullKey(0), "默认密钥"));
        ASSERT_TRUE(m->GetUsageSummary());
        // A failing step, so that the error paths write their lines too.
        fault({{"kind", "reset"}, {"path", "/api/client/overview"}});
        EXPECT_FALSE(m->GetUsageSummary());
        ASSERT_TRUE(m->Logout());
    }
    std::string log = capture.stop();
    // Proves that the capture works. With an empty log the searches below would all pass without
    // testing anything.
    EXPECT_NE(log.find("退出登录：还原工具配置失败"), std::string::npos) << "the capture saw nothing: " << log;
    for (const auto& s : secrets) {
        // Guards the search itself: an empty text is found in any log, and a very short one could
        // match by chance.
        ASSERT_GE(s.size(), 8u);
        EXPECT_EQ(log.find(s), std::string::npos) << "a secret appears in the log:\n" << log;
    }
    // The prefixes also catch tokens and keys that were never collected above, or that were logged
    // only in part.
    for (const char* prefix : {"rt-", "at-", config::kKeyPrefix}) {
        EXPECT_EQ(log.find(prefix), std::string::npos) << prefix << " appears in the log:\n" << log;
    }
}

}  // namespace
}  // namespace corvalet::account
