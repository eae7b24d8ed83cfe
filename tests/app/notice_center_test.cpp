// The notification side of the application against the real corvalet-sim on loopback: balance
// alerts from the usage summary, the account feed and its pacing, marks, announcements per
// account, and the poll's rounds. The clock and the poll's pauses are replaced, so nothing waits.

#include <gtest/gtest.h>

#include <mutex>

#include "account/bound_methods.h"
#include "account/sim_fixture.h"
#include "app/notice_center.h"
#include "notices/store.h"

namespace corvalet::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kFeed = "GET /api/client/notifications";
constexpr const char* kMarkFeed = "POST /api/client/notifications/read";
constexpr const char* kAnnouncements = "GET /api/client/announcements";
constexpr const char* kOverview = "GET /api/client/overview";

bool hasTitle(const account::ListResponse& list, const std::string& title) {
    return std::ranges::any_of(list.Announcements, [&](const auto& a) { return a.Title == title; });
}

// A window that only passes the page's events on.
class EventWindow final : public platform::AppWindow {
public:
    explicit EventWindow(std::function<void(std::string_view, const json&)> onEvent) : onEvent_(std::move(onEvent)) {}
    void emit(std::string_view event, const json& payload) override { onEvent_(event, payload); }
    void present() override {}
    platform::WindowSize size() override { return {1280, 820}; }
    void setSize(platform::WindowSize) override {}
    void close() override {}
    base::Status openURL(const std::string&) override { return {}; }
    base::Result<std::string> pickFolder(const std::string&, const std::string&) override { return std::string(); }
    bool askQuestion(const std::string&, const std::string&) override { return false; }
    void showError(const std::string&, const std::string&) override {}

private:
    std::function<void(std::string_view, const json&)> onEvent_;
};

class NoticeCenterTest : public account::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        svc = service();
        methods = std::make_unique<account::AccountMethods>(svc);
        // No Core: marking announcements read while signed out has no local state to write to.
        FeatureContext ctx{.settings = {.dataDir = dataDir()}, .core = {}, .window = std::make_shared<WindowSlot>()};
        ctx.window->attach(base::Context::background(),
                           std::make_shared<EventWindow>([this](std::string_view event, const json& payload) {
                               std::lock_guard lock(eventsMu);
                               events.push_back({std::string(event), payload});
                           }));
        center = std::make_unique<NoticeCenter>(ctx, svc);
        center->Now = [this] { return clock; };
        center->FetchUsage = [this]() -> base::Status {
            CV_TRY_STATUS(methods->GetUsageSummary());
            return {};
        };
        methods->ObserveBalance = [this](const std::string& id, double balance,
                                         std::chrono::system_clock::time_point at) {
            center->observeBalance(id, balance, at);
        };
        methods->AfterLogin = [this] { center->afterLogin(); };
        methods->AfterLogout = [this] { center->afterLogout(); };
    }

    // A new account on the sim, signed in; returns its id.
    std::int64_t signIn(json fields = json::object()) {
        json account = addAccount(fields);
        auto keys = methods->Login(account["email"], account["password"]);
        EXPECT_TRUE(keys) << keys.error().text();
        sim().control("POST", "/counters/reset");
        clearEvents();
        return account["id"];
    }

    void setBalance(std::int64_t id, double yuan) {
        sim().control("POST", "/accounts/" + std::to_string(id) + "/update", {{"balance", yuan}});
    }

    int eventCount(const std::string& name) {
        std::lock_guard lock(eventsMu);
        return static_cast<int>(std::ranges::count_if(events, [&](const auto& e) { return e.first == name; }));
    }
    json lastEvent(const std::string& name) {
        std::lock_guard lock(eventsMu);
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->first == name) return it->second;
        return nullptr;
    }
    void clearEvents() {
        std::lock_guard lock(eventsMu);
        events.clear();
    }

    std::shared_ptr<account::Service> svc;
    std::unique_ptr<account::AccountMethods> methods;
    std::unique_ptr<NoticeCenter> center;
    std::chrono::system_clock::time_point clock = std::chrono::system_clock::now();
    std::mutex eventsMu;
    std::vector<std::pair<std::string, json>> events;
};

TEST_F(NoticeCenterTest, SignedOutEverythingIsEmptyAndNothingIsAsked) {
    account::AccountFeed feed = center->GetNotifications();
    EXPECT_EQ(feed.Version, 1);
    EXPECT_TRUE(feed.Items.empty());
    EXPECT_TRUE(center->GetAnnouncements().Announcements.empty());
    EXPECT_TRUE(center->MarkNotificationsRead({"n:1"}));
    EXPECT_TRUE(center->AcknowledgeNotificationAlerts({"n:1"}));
    // Read marks of announcements go to the local state while signed out.
    auto none = center->MarkAnnouncementsRead({3});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "本地业务尚未初始化");
    std::vector<std::int64_t> recorded;
    center->MarkAnnouncementsReadLocally = [&](const std::vector<std::int64_t>& ids) -> base::Status {
        recorded = ids;
        return {};
    };
    EXPECT_TRUE(center->MarkAnnouncementsRead({3, 1}));
    EXPECT_EQ(recorded, (std::vector<std::int64_t>{3, 1}));
    for (const char* endpoint : {kFeed, kAnnouncements, kOverview}) EXPECT_EQ(total(endpoint), 0) << endpoint;
}

TEST_F(NoticeCenterTest, ASiteWithoutTheFeedShowsTheLocalBalanceAlerts) {
    for (int status : {404, 405}) {
        SCOPED_TRACE(status);
        std::int64_t id = signIn({{"balance", 4.0}});
        fault({{"path", "/api/client/notifications"}, {"kind", "status"}, {"status", status}});
        // The balance could be read, so the refresh succeeds although the feed is missing.
        EXPECT_TRUE(center->RefreshNotifications());
        EXPECT_GE(eventCount(kNotificationsUpdated), 1);
        account::AccountFeed feed = center->GetNotifications();
        EXPECT_EQ(feed.Source, "local");
        EXPECT_EQ(feed.Error, "站点尚未开通充值通知，本地余额提醒仍可使用");
        ASSERT_EQ(feed.Items.size(), 1u);
        EXPECT_EQ(feed.Items[0].ID, "local:1");
        EXPECT_EQ(feed.Items[0].Kind, "balance-low");
        EXPECT_EQ(feed.Items[0].Body, "当前余额 ¥4.00，请及时补充余额，以免影响使用。");
        EXPECT_EQ(feed.UnreadCount, 1);

        // A further drop raises the next alert and tells the page.
        clearEvents();
        setBalance(id, 1.5);
        clock += 61s;
        EXPECT_TRUE(center->RefreshNotifications());
        EXPECT_GE(eventCount(kNotificationsUpdated), 1);
        feed = center->GetNotifications();
        ASSERT_EQ(feed.Items.size(), 2u);
        EXPECT_EQ(feed.Items[0].ID, "local:2");
        EXPECT_EQ(feed.Items[0].Title, "余额不足");
        sim().control("DELETE", "/faults");
        ASSERT_TRUE(methods->Logout());
    }
}

TEST_F(NoticeCenterTest, FeedFailuresKeepTheStoredFeedWithTheirText) {
    std::int64_t id = signIn();
    sim().control("POST", "/accounts/" + std::to_string(id) + "/notifications",
                  {{"title", "充值到账"}, {"kind", "balance-increased"}});
    account::AccountFeed feed = center->GetNotifications();
    EXPECT_EQ(feed.Source, "account");
    ASSERT_EQ(feed.Items.size(), 1u);
    EXPECT_TRUE(feed.Items[0].IsNew);  // a top-up that just happened pops up
    EXPECT_EQ(feed.Error, "");
    std::string stored = feed.Items[0].ID;

    std::string created = "2025-06-01T12:00:00Z";
    struct Case {
        const char* name;
        json body;  // the feed's answer; null: a 500 answer
    } cases[] = {
        {"repeated ids",
         {{"version", 1},
          {"items", {{{"id", "n:7"}, {"created_at", created}}, {{"id", "n:7"}, {"created_at", created}}}}}},
        {"bad id", {{"version", 1}, {"items", {{{"id", "n:007"}, {"created_at", created}}}}}},
        {"no creation time", {{"version", 1}, {"items", {{{"id", "n:8"}}}}}},
        {"malformed item", {{"version", 1}, {"items", {{{"id", 8}, {"created_at", created}}}}}},
        {"items null", {{"version", 1}, {"items", nullptr}}},
        {"other version", {{"version", 2}, {"items", json::array()}}},
        {"server error", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.body.is_null())
            fault({{"path", "/api/client/notifications"}, {"kind", "status"}, {"status", 500}});
        else
            sim().control("POST", "/accounts/" + std::to_string(id) + "/notifications/feed", {{"feed", c.body}});
        clearEvents();
        EXPECT_FALSE(center->RefreshNotifications());
        feed = center->GetNotifications();
        EXPECT_EQ(feed.Error, "通知同步失败，显示上次保存的记录");
        ASSERT_EQ(feed.Items.size(), 1u);
        EXPECT_EQ(feed.Items[0].ID, stored);
        sim().control("DELETE", "/faults");
        sim().control("POST", "/accounts/" + std::to_string(id) + "/notifications/feed", {{"feed", nullptr}});
        // Back to a good feed: the error text goes away and the page is told.
        EXPECT_TRUE(center->RefreshNotifications());
        EXPECT_EQ(center->GetNotifications().Error, "");
        EXPECT_GE(eventCount(kNotificationsUpdated), 2);
    }
}

TEST_F(NoticeCenterTest, FeedPacing) {
    signIn();
    center->GetNotifications();
    center->GetNotifications();
    EXPECT_EQ(total(kFeed), 1);
    clock += 16s;
    center->GetNotifications();
    EXPECT_EQ(total(kFeed), 2);

    // A failed fetch pushes the next unforced one 60 seconds away; a forced one goes at once.
    clock += 16s;
    fault({{"path", "/api/client/notifications"}, {"kind", "status"}, {"status", 500}, {"times", 1}});
    center->GetNotifications();
    EXPECT_EQ(total(kFeed), 3);
    clock += 30s;
    center->GetNotifications();
    EXPECT_EQ(total(kFeed), 3);
    EXPECT_TRUE(center->RefreshNotifications());
    EXPECT_EQ(total(kFeed), 4);
    clock += 16s;
    center->GetNotifications();
    EXPECT_EQ(total(kFeed), 5);
}

TEST_F(NoticeCenterTest, MarkingLocalAndAccountIDs) {
    std::int64_t id = signIn({{"balance", 4.0}});
    // Three local alerts: low, critical, empty.
    for (double yuan : {4.0, 1.5, 0.0}) {
        setBalance(id, yuan);
        ASSERT_TRUE(methods->GetUsageSummary());
    }
    sim().control("POST", "/accounts/" + std::to_string(id) + "/notifications", {{"id", 17}, {"title", "维护通知"}});

    for (std::vector<std::string> bad :
         {std::vector<std::string>{"local:0"}, {"n:17", "local:x"}, {"17"}, {"local:-3"}}) {
        auto refused = center->MarkNotificationsRead(bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "通知编号不正确");
    }
    EXPECT_EQ(center->MarkNotificationsRead(std::vector<std::string>(201, "local:1")).error().text(), "通知编号过多");
    EXPECT_EQ(total(kMarkFeed), 0);

    clearEvents();
    ASSERT_TRUE(center->MarkNotificationsRead({"local:3", "n:17"}));
    EXPECT_EQ(total(kMarkFeed), 1);
    EXPECT_EQ(total(kFeed), 1);  // the forced refresh after marking
    EXPECT_GE(eventCount(kNotificationsUpdated), 1);
    account::AccountFeed feed = center->GetNotifications();
    ASSERT_EQ(feed.Items.size(), 1u);
    EXPECT_EQ(feed.Items[0].ID, "n:17");
    EXPECT_TRUE(feed.Items[0].IsRead);

    auto store = notices::Store::Open(notices::storePath(dataDir(), svc->AccountIdentity()));
    ASSERT_TRUE(store);
    notices::Feed local = (*store)->GetFeed();
    ASSERT_EQ(local.Items.size(), 3u);
    EXPECT_TRUE(local.Items[0].IsRead);   // local 3
    EXPECT_FALSE(local.Items[1].IsRead);  // local 2
    EXPECT_EQ(local.UnreadCount, 2);
}

TEST_F(NoticeCenterTest, AcknowledgedAlertsStopBeingNew) {
    std::int64_t id = signIn();
    auto added =
        sim().control("POST", "/accounts/" + std::to_string(id) + "/notifications", {{"kind", "balance-increased"}});
    ASSERT_TRUE(center->GetNotifications().Items.at(0).IsNew);
    ASSERT_TRUE(center->AcknowledgeNotificationAlerts({added["id"]}));
    EXPECT_FALSE(center->GetNotifications().Items.at(0).IsNew);
    EXPECT_EQ(center->AcknowledgeNotificationAlerts(std::vector<std::string>(201, "n:1")).error().text(),
              "通知编号过多");
}

TEST_F(NoticeCenterTest, AnnouncementCacheIsReusedForAMinuteAndFollowsTheAccount) {
    std::int64_t first = signIn();
    sim().control("POST", "/announcements", {{"title", "只给第一位"}, {"account", first}});
    EXPECT_TRUE(hasTitle(center->GetAnnouncements(), "只给第一位"));
    EXPECT_TRUE(hasTitle(center->GetAnnouncements(), "只给第一位"));
    EXPECT_EQ(total(kAnnouncements), 1);
    EXPECT_EQ(eventCount(kAnnouncementsUpdated), 1);
    EXPECT_EQ(lastEvent(kAnnouncementsUpdated)["announcements"][0]["title"], "只给第一位");
    EXPECT_TRUE(center->RefreshAnnouncements());
    EXPECT_EQ(total(kAnnouncements), 2);
    clock += 61s;
    center->GetAnnouncements();
    EXPECT_EQ(total(kAnnouncements), 3);

    // Another account whose first fetch fails: the cache is emptied before the failure is kept,
    // so the first account's announcement is never shown to it.
    ASSERT_TRUE(methods->Logout());
    signIn();
    fault({{"path", "/api/client/announcements"}, {"kind", "status"}, {"status", 500}});
    account::ListResponse second = center->GetAnnouncements();
    EXPECT_TRUE(second.Announcements.empty());
    EXPECT_EQ(second.Error, "公告刷新失败，请稍后重试");
    EXPECT_EQ(lastEvent(kAnnouncementsUpdated)["error"], "公告刷新失败，请稍后重试");
    // After a failure the next unforced fetch waits 30 seconds.
    center->GetAnnouncements();
    EXPECT_EQ(total(kAnnouncements), 1);
    clock += 31s;
    sim().control("DELETE", "/faults");
    fault({{"path", "/api/client/announcements"}, {"kind", "status"}, {"status", 404}});
    EXPECT_EQ(center->GetAnnouncements().Error, "站点尚未开通客户端公告接口，余额通知不受影响");
    EXPECT_FALSE(center->RefreshAnnouncements());
    sim().control("DELETE", "/faults");
    ASSERT_TRUE(center->RefreshAnnouncements());
    account::ListResponse fetched = center->GetAnnouncements();
    EXPECT_EQ(fetched.Error, "");
    EXPECT_FALSE(hasTitle(fetched, "只给第一位"));
}

TEST_F(NoticeCenterTest, MarkingAnnouncementsReadRefreshesTheCache) {
    signIn();
    auto added = sim().control("POST", "/announcements", {{"title", "升级公告"}, {"priority", "important"}});
    account::ListResponse before = center->GetAnnouncements();
    EXPECT_GE(before.UnreadImportantCount, 1);
    ASSERT_TRUE(center->MarkAnnouncementsRead({added["id"].get<std::int64_t>()}));
    account::ListResponse after = center->GetAnnouncements();
    EXPECT_EQ(after.UnreadImportantCount, before.UnreadImportantCount - 1);
    EXPECT_EQ(center->MarkAnnouncementsRead({0}).error().text(), "公告编号不正确");
}

TEST_F(NoticeCenterTest, PollDoesNothingWhileSignedOutAndEverythingOnTheFirstSignedInRound) {
    // A minute of wake-ups while signed out: the 5-second start and four 15-second pauses.
    std::vector<std::chrono::milliseconds> pauses;
    int allowed = 5;
    center->Wait = [&](const base::Context&, std::chrono::milliseconds d) {
        pauses.push_back(d);
        return static_cast<int>(pauses.size()) > allowed;
    };
    base::Context token = base::Context::withCancel(base::Context::background());
    center->runNotifications(token);
    EXPECT_EQ(pauses.front(), 5s);
    EXPECT_EQ(pauses.back(), 15s);
    json counters = sim().control("GET", "/counters");
    for (const auto& line : counters["lines"]) EXPECT_TRUE(line.empty()) << line.dump();

    std::int64_t id = signIn({{"balance", 1.0}});
    (void)id;
    pauses.clear();
    allowed = 3;  // the start and two rounds
    center->runNotifications(token);
    EXPECT_EQ(total(kOverview), 1);
    EXPECT_EQ(total(kFeed), 1);  // the second round is within the feed's 15 seconds
    EXPECT_EQ(total(kAnnouncements), 1);
    EXPECT_GE(eventCount(kNotificationsUpdated), 1);  // the critical alert
    EXPECT_EQ(eventCount(kAnnouncementsUpdated), 1);

    // An ended lifetime stops the loop at its next wake-up.
    token.cancel();
    pauses.clear();
    allowed = 100;
    center->runNotifications(token);
    EXPECT_EQ(pauses.size(), 1u);
}

// The loop reads the balance only when nobody has for a minute: a window whose page polls is not
// doubled by the loop, a hidden one (no page poll) still gets its balance alerts, and a failed
// read is not asked again at every round.
TEST(UsageDue, ReadsWhenNothingWasReadOrAskedForAMinute) {
    const auto t = std::chrono::system_clock::now();
    struct Case {
        const char* name;
        std::optional<std::chrono::system_clock::time_point> read, asked;
        bool due;
    };
    const Case cases[] = {
        {"nothing yet", std::nullopt, std::nullopt, true},
        {"read 10 s ago by the page", t - 10s, std::nullopt, false},
        {"read 59 s ago", t - 59s, t - 120s, false},
        {"read a minute ago", t - 60s, t - 60s, true},
        {"read long ago, asked 30 s ago (a failed read)", t - 300s, t - 30s, false},
        {"read long ago, asked a minute ago", t - 300s, t - 60s, true},
        {"clock set back: a read from the future does not count", t + 300s, std::nullopt, true},
        {"clock set back: nor an ask from the future", t - 300s, t + 300s, true},
    };
    for (const Case& c : cases) EXPECT_EQ(usageDue(t, c.read, c.asked), c.due) << c.name;
}

TEST_F(NoticeCenterTest, PollLeavesTheBalanceToThePagesReadsAndTakesOverWhenTheyStop) {
    std::int64_t id = signIn({{"balance", 80.0}});
    svc->Now = [this] { return clock; };
    center->LastUsageAt = [this] { return svc->LastOverviewAt(); };
    // The page's poll reads the balance every 50 seconds, from 12 s to 212 s.
    const auto start = clock;
    auto pageRead = [&](std::chrono::seconds at) { return at >= 12s && at < 240s && (at - 12s) % 50s == 0s; };
    int pageReads = 0;
    int rounds = 0;
    int maxRounds = 0;
    std::vector<std::chrono::seconds> loopReads;
    center->FetchUsage = [&]() -> base::Status {
        loopReads.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock - start));
        CV_TRY_STATUS(methods->GetUsageSummary());
        return {};
    };
    center->Wait = [&](const base::Context&, std::chrono::milliseconds d) {
        // The clock runs second by second through the pause, with the page's reads on the way.
        for (auto s = 0s; s < d; s += 1s) {
            clock += 1s;
            if (pageRead(std::chrono::duration_cast<std::chrono::seconds>(clock - start))) {
                EXPECT_TRUE(methods->GetUsageSummary());
                ++pageReads;
            }
        }
        return ++rounds > maxRounds;
    };
    base::Context token = base::Context::withCancel(base::Context::background());

    // While the page reads, the loop reads once, on its first round, before the page's first
    // read (a loop that read on every fourth round regardless read at 5, 65, 125 and 185 s).
    maxRounds = 16;  // rounds at 5, 20, ..., 230 s; the last pause ends at 245 s
    center->runNotifications(token);
    EXPECT_EQ(pageReads, 5);
    EXPECT_EQ(loopReads, std::vector<std::chrono::seconds>{5s});
    EXPECT_EQ(total(kOverview), 6);

    // The page stops (its last read at 212 s): the loop reads again within a minute and a round,
    // then every minute, and the low balance it finds raises the critical alert.
    setBalance(id, 1.0);
    loopReads.clear();
    rounds = 0;
    maxRounds = 12;  // rounds at 250, 265, ..., 415 s
    center->runNotifications(token);
    EXPECT_EQ(loopReads, (std::vector<std::chrono::seconds>{280s, 340s, 400s}));
    EXPECT_EQ(total(kOverview), 9);
    auto store = notices::Store::Open(notices::storePath(dataDir(), svc->AccountIdentity()));
    ASSERT_TRUE(store);
    EXPECT_TRUE(std::ranges::any_of((*store)->GetFeed().Items,
                                    [](const notices::Item& item) { return item.Kind == "balance-critical"; }));
}

TEST_F(NoticeCenterTest, AnotherAccountsFirstRoundReadsItsBalance) {
    signIn();
    svc->Now = [this] { return clock; };
    center->LastUsageAt = [this] { return svc->LastOverviewAt(); };
    const auto start = clock;
    std::vector<std::chrono::seconds> loopReads;
    center->FetchUsage = [&]() -> base::Status {
        loopReads.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock - start));
        CV_TRY_STATUS(methods->GetUsageSummary());
        return {};
    };
    int pauses = 0;
    center->Wait = [&](const base::Context&, std::chrono::milliseconds d) {
        clock += std::chrono::duration_cast<std::chrono::seconds>(d);
        if (++pauses == 2) signIn();  // between the rounds at 5 s and 20 s
        return pauses > 3;
    };
    center->runNotifications(base::Context::withCancel(base::Context::background()));
    // The first account's read at 5 s says nothing about the second account's balance.
    EXPECT_EQ(loopReads, (std::vector<std::chrono::seconds>{5s, 20s}));
    EXPECT_EQ(total(kOverview), 1);  // counted since the second sign-in
}

}  // namespace
}  // namespace corvalet::app
