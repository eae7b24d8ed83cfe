// The notification bell's back end seen from outside: corvalet-devhost on corvalet-sim, one fresh
// account per test, the notice file read from the private data folder. Where the notification
// loop matters it runs with shortened pauses, and the devhost logs each of its wake-ups, so that
// loop time is counted in wake-ups rather than measured on the clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "blackbox_sandbox.h"

namespace corvalet::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kWakeUp = "devhost: notification loop wakes up";
constexpr const char* kBadID = "通知编号不正确";

class NotificationsBlackbox : public SimSuite {
protected:
    // A new account of its own, so that no test sees another's notices. → its id
    std::int64_t freshAccount(const std::string& name, double balance) {
        email_ = name + "@corvalet.test";
        password_ = name + "-密码";
        json made = sim().control("POST", "/accounts",
                                  {{"email", email_},
                                   {"password", password_},
                                   {"name", name},
                                   {"balance", balance},
                                   {"keys", json::array({{{"name", "默认密钥"}, {"active", true}}})}});
        return made.at("id").get<std::int64_t>();
    }

    void setBalance(std::int64_t account, double balance) {
        sim().control("POST", "/accounts/" + std::to_string(account) + "/update", {{"balance", balance}});
    }

    // The devhost; a non-zero interval shortens the notification loop's pauses to it.
    void startHost(int loopIntervalMs = 0) {
        auto options = box.devhost(sim());
        if (loopIntervalMs > 0) options.env["CORVALET_NOTICE_INTERVAL_MS"] = std::to_string(loopIntervalMs);
        host = std::make_unique<DevhostProcess>(options);
    }

    void signIn() {
        auto login = host->call("Login", {email_, password_});
        ASSERT_TRUE(login.resolved()) << login.body;
    }

    json resolved(const std::string& method, json args = json::array()) {
        CallAnswer answer = host->call(method, args);
        EXPECT_TRUE(answer.resolved()) << method << ": " << answer.status << " " << answer.body;
        return answer.resolved() && answer.body.contains("result") ? answer.result() : json();
    }

    int wakeUps() const {
        std::string log = host->stderrText();
        int n = 0;
        for (auto at = log.find(kWakeUp); at != std::string::npos; at = log.find(kWakeUp, at + 1)) ++n;
        return n;
    }

    // Waits until the loop has woken up `more` further times; false when it never did.
    bool waitForWakeUps(int more) const {
        const int target = wakeUps() + more;
        for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
            if (wakeUps() >= target) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // The notice file of the signed-in account (the only one in this data folder); null while
    // there is none.
    json noticeFile() const {
        fs::path dir = box.dataDir() / "notifications";
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) return nullptr;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path().extension() == ".json" && entry.path().stem().string().size() == 64) {
                json doc = json::parse(readFile(entry.path()), nullptr, false);
                return doc.is_discarded() ? json() : doc;
            }
        }
        return nullptr;
    }

    json localNotice(std::int64_t id) const {
        json file = noticeFile();
        if (file.is_object()) {
            for (const auto& item : file["items"]) {
                if (item.value("id", std::int64_t{0}) == id) return item;
            }
        }
        return nullptr;
    }

    bool waitForFile(const std::function<bool(const json&)>& check) const {
        for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
            json file = noticeFile();
            if (file.is_object() && check(file)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Requests of any line to the endpoint ("GET /api/client/overview").
    int requests(const std::string& endpoint) const {
        int n = 0;
        json counters = sim().control("GET", "/counters");
        for (const auto& line : counters["lines"]) n += line.value(endpoint, 0);
        return n;
    }

    Sandbox box;
    std::unique_ptr<DevhostProcess> host;
    std::string email_, password_;
};

TEST_F(NotificationsBlackbox, ABalanceDropSeenByTheLoopRaisesAnAlertAndTellsThePage) {
    std::int64_t account = freshAccount("余额下降", 10);
    startHost(50);
    signIn();
    // The loop's first rounds read ¥10 (no alert) and synchronise the empty account feed.
    ASSERT_TRUE(waitForFile([](const json& f) {
        return f.value("balance_cents", -1) == 1000 && f.value("account_initialized", false);
    })) << "the loop never read the balance: "
        << noticeFile();
    EXPECT_EQ(noticeFile()["items"], json::array());
    // Let the events of the sign-in and the first synchronisation go by.
    ASSERT_TRUE(waitForWakeUps(2));
    auto events = subscribedEvents(*host);

    setBalance(account, 4);
    auto event = events->waitFor("notifications-updated", 60s);
    ASSERT_TRUE(event) << "no notifications-updated after the balance fell";
    ASSERT_TRUE(waitForFile([](const json& f) { return !f.value("items", json::array()).empty(); }));
    json file = noticeFile();
    EXPECT_EQ(file["balance_cents"], 400);
    EXPECT_EQ(file["level"], 1);
    ASSERT_EQ(file["items"].size(), 1u) << file;
    json alert = file["items"][0];
    EXPECT_EQ(alert["id"], 1);
    EXPECT_EQ(alert["kind"], "balance-low");
    EXPECT_EQ(alert["title"], "余额偏低");
    EXPECT_EQ(alert["body"], "当前余额 ¥4.00，请及时补充余额，以免影响使用。");
    EXPECT_EQ(alert["is_read"], false);

    // A further fall past the next level raises the next alert; the same balance read again
    // raises nothing.
    setBalance(account, 1.5);
    ASSERT_TRUE(events->waitFor("notifications-updated", 60s)) << "no event for the second fall";
    ASSERT_TRUE(waitForFile([](const json& f) { return f.value("items", json::array()).size() == 2; })) << noticeFile();
    EXPECT_EQ(noticeFile()["items"][0]["kind"], "balance-critical");
    EXPECT_EQ(noticeFile()["items"][0]["body"], "当前余额 ¥1.50，请及时补充余额，以免影响使用。");
    int overviews = requests("GET /api/client/overview");
    ASSERT_TRUE(waitForWakeUps(8));
    EXPECT_GT(requests("GET /api/client/overview"), overviews) << "the loop stopped reading the balance";
    EXPECT_EQ(noticeFile()["items"].size(), 2u);

    // The site delivers an account feed, so the bell shows that one and not the local alerts.
    json feed = resolved("GetNotifications");
    EXPECT_EQ(feed.value("source", ""), "account") << feed;
    EXPECT_EQ(feed["items"], json::array());
}

TEST_F(NotificationsBlackbox, ASiteWithoutTheFeedStillShowsTheLocalBalanceAlerts) {
    freshAccount("无通知接口", 3);
    sim().control("POST", "/faults",
                  {{"method", "GET"}, {"path", "/api/client/notifications"}, {"kind", "status"}, {"status", 404}});
    startHost();
    signIn();

    // The balance is read (a first reading at ¥3 raises the low alert); the feed's 404 is not a
    // failure of the refresh.
    EXPECT_EQ(host->call("RefreshNotifications").body, json::object());
    json feed = resolved("GetNotifications");
    EXPECT_EQ(feed["version"], 1);
    EXPECT_EQ(feed["source"], "local");
    EXPECT_EQ(feed["error"], "站点尚未开通充值通知，本地余额提醒仍可使用");
    EXPECT_EQ(feed["unread_count"], 1);
    ASSERT_EQ(feed["items"].size(), 1u) << feed;
    json item = feed["items"][0];
    EXPECT_EQ(item["id"], "local:1");
    EXPECT_EQ(item["kind"], "balance-low");
    EXPECT_EQ(item["title"], "余额偏低");
    EXPECT_EQ(item["body"], "当前余额 ¥3.00，请及时补充余额，以免影响使用。");
    EXPECT_EQ(item["is_read"], false);
    EXPECT_FALSE(item.contains("is_new")) << "a local notice is never new";
    EXPECT_GE(requests("GET /api/client/notifications"), 1);

    // Without the balance either, the refresh reports the balance's failure.
    sim().control("POST", "/faults",
                  {{"method", "GET"}, {"path", "/api/client/overview"}, {"kind", "status"}, {"status", 503}});
    EXPECT_FALSE(host->call("RefreshNotifications").error().empty());
}

TEST_F(NotificationsBlackbox, MarkingReadTakesLocalAndAccountIdsAndRefusesEveryOtherForm) {
    std::int64_t account = freshAccount("标记已读", 10);
    sim().control("POST", "/accounts/" + std::to_string(account) + "/notifications",
                  {{"id", 17}, {"kind", "system"}, {"title", "账户通知十七"}, {"body", "第十七条"}});
    startHost();
    signIn();
    // Three falls make the local notices 1 (low), 2 (critical) and 3 (empty).
    for (double balance : {4.0, 1.5, 0.0}) {
        setBalance(account, balance);
        resolved("RefreshNotifications");
    }
    for (std::int64_t id : {1, 2, 3}) ASSERT_EQ(localNotice(id).value("is_read", true), false) << noticeFile();
    EXPECT_EQ(localNotice(3)["kind"], "balance-empty");

    const std::string markEndpoint = "POST /api/client/notifications/read";
    const int marksBefore = requests(markEndpoint);
    const std::vector<std::vector<std::string>> refused = {
        {"local:0"},
        {"local:"},
        {"local:-3"},
        {"local:+3"},
        {"local:3 "},
        {"local:3x"},
        {"LOCAL:3"},
        {"n:0"},
        {"n:017"},
        {"n:"},
        {"n:-1"},
        {"17"},
        {"n:9223372036854775808"},
        {"local:9223372036854775808"},
        {""},
        {"local:3", "bogus"},
        {"n:17", "local:abc"},
    };
    for (const auto& ids : refused) {
        EXPECT_EQ(host->call("MarkNotificationsRead", json::array({json(ids)})).error(), kBadID) << json(ids);
    }
    EXPECT_EQ(
        host->call("MarkNotificationsRead", json::array({json(std::vector<std::string>(201, "local:1"))})).error(),
        "通知编号过多");
    EXPECT_EQ(requests(markEndpoint), marksBefore) << "a refused call reached the site";
    EXPECT_EQ(localNotice(3)["is_read"], false) << "a refused call marked a local notice";

    auto events = subscribedEvents(*host);
    EXPECT_EQ(host->call("MarkNotificationsRead", json::array({json::array({"local:3", "n:17"})})).body,
              json::object());
    EXPECT_TRUE(events->waitFor("notifications-updated", 10s));
    EXPECT_EQ(requests(markEndpoint), marksBefore + 1);
    EXPECT_EQ(localNotice(3)["is_read"], true);
    EXPECT_EQ(localNotice(2)["is_read"], false);
    EXPECT_EQ(localNotice(1)["is_read"], false);
    // The feed was fetched again after the mark, and the site now has item 17 read.
    json feed = resolved("GetNotifications");
    EXPECT_EQ(feed["source"], "account");
    auto item = std::find_if(feed["items"].begin(), feed["items"].end(),
                             [](const json& i) { return i.value("id", "") == "n:17"; });
    ASSERT_NE(item, feed["items"].end()) << feed;
    EXPECT_EQ((*item)["is_read"], true);
    EXPECT_EQ(feed["unread_count"], 0);

    // The greatest ids of both forms are well-formed; a local id no notice has changes nothing.
    EXPECT_EQ(host->call("MarkNotificationsRead", json::array({json::array({"local:9223372036854775807"})})).body,
              json::object());
    EXPECT_EQ(host->call("MarkNotificationsRead", json::array({json::array({"n:9223372036854775807"})})).body,
              json::object());
    EXPECT_EQ(localNotice(1)["is_read"], false);
}

TEST_F(NotificationsBlackbox, AnotherAccountNeverSeesTheAnnouncementsCachedForTheFirst) {
    std::int64_t first = freshAccount("公告甲", 50);
    const std::string firstEmail = email_, firstPassword = password_;
    std::int64_t second = freshAccount("公告乙", 50);
    sim().control("POST", "/announcements", {{"title", "只给甲的公告"}, {"content", "甲"}, {"account", first}});
    sim().control("POST", "/announcements", {{"title", "只给乙的公告"}, {"content", "乙"}, {"account", second}});
    auto titles = [](const json& list) {
        std::vector<std::string> out;
        for (const auto& a : list.value("announcements", json::array())) out.push_back(a.value("title", ""));
        return out;
    };
    auto has = [](const std::vector<std::string>& v, const std::string& t) {
        return std::ranges::find(v, t) != v.end();
    };

    startHost();
    email_ = firstEmail;
    password_ = firstPassword;
    signIn();
    EXPECT_TRUE(has(titles(resolved("GetAnnouncements")), "只给甲的公告"));
    resolved("Logout");
    EXPECT_EQ(resolved("GetAnnouncements"),
              json({{"announcements", json::array()}, {"unread_count", 0}, {"unread_important_count", 0}}))
        << "signed out, nothing is shown";

    // The second account's first fetch fails: the first account's list must be gone all the same.
    sim().control("POST", "/faults",
                  {{"method", "GET"}, {"path", "/api/client/announcements"}, {"kind", "status"}, {"status", 503}});
    email_ = "公告乙@corvalet.test";
    password_ = "公告乙-密码";
    auto events = subscribedEvents(*host);
    signIn();
    json failed = resolved("GetAnnouncements");
    EXPECT_EQ(titles(failed), std::vector<std::string>{}) << failed;
    EXPECT_EQ(failed["unread_count"], 0);
    EXPECT_EQ(failed["error"], "公告刷新失败，请稍后重试");
    auto event = events->waitFor("announcements-updated", 10s);
    ASSERT_TRUE(event) << "no announcements-updated after the failed fetch";
    EXPECT_FALSE(has(titles(*event), "只给甲的公告")) << *event;

    sim().control("DELETE", "/faults");
    EXPECT_EQ(host->call("RefreshAnnouncements").body, json::object());
    std::vector<std::string> now = titles(resolved("GetAnnouncements"));
    EXPECT_TRUE(has(now, "只给乙的公告"));
    EXPECT_FALSE(has(now, "只给甲的公告"));
}

TEST_F(NotificationsBlackbox, SignedOutTheLoopSendsNothingForAMinuteOfWakeUps) {
    freshAccount("未登录", 50);
    // Counted from before the devhost exists, so that not even its first wake-up goes unseen.
    sim().control("POST", "/counters/reset");
    startHost(50);
    // Six wake-ups: the first after 5 s of loop time, five more 15 s apart, so the loop has run
    // more than a minute of its own time.
    ASSERT_TRUE(waitForWakeUps(6));
    json counters = sim().control("GET", "/counters");
    for (const auto& line : counters["lines"]) {
        for (const auto& [endpoint, n] : line.items()) {
            // The routing loop probes the lines whoever is signed in; nothing else may go out.
            EXPECT_EQ(endpoint, "GET /v1/models") << n << " request(s) while signed out";
        }
    }

    // The same loop, once someone signs in, reads balance, feed and announcements at its next
    // wake-up: the silence above was the loop's choice, not a loop that never ran.
    // Sign-in itself asks only for the session and the keys.
    sim().control("POST", "/counters/reset");
    signIn();
    ASSERT_TRUE(waitForWakeUps(2));
    EXPECT_GE(requests("GET /api/client/overview"), 1);
    EXPECT_GE(requests("GET /api/client/notifications"), 1);
    EXPECT_GE(requests("GET /api/client/announcements"), 1);
}

}  // namespace
}  // namespace corvalet::testing
