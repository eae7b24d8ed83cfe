#pragma once
// The application's side of the notification bell and the announcements: the bound methods that
// read and mark them, the balance alerts fed by the usage summary, and the background loop that
// keeps balance, account feed and announcements fresh while someone is signed in.
//
// Everything follows the account identity: the open notice store, the feed's pacing and the
// announcement cache belong to one identity and are reopened or emptied when it changes, so
// nothing of one account is ever shown to another.
//
// Binds: GetNotifications, RefreshNotifications, MarkNotificationsRead,
// AcknowledgeNotificationAlerts, GetAnnouncements, RefreshAnnouncements, MarkAnnouncementsRead.
// Threads: bound methods on the call threads; the notification loop on its own task, started by
// start() and cancelled by stop(); observeBalance on whichever thread reads the usage summary.
// Locks: remoteNoticeMu before noticeMu; annRefreshMu before annMu; the account methods' lock
// before noticeMu (through observeBalance). No site call is made with noticeMu or annMu held;
// events are emitted after the locks are released.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/service.h"
#include "account/site_error.h"
#include "account/site_records.h"
#include "app/background_task.h"
#include "app/binding_table.h"
#include "app/feature_context.h"
#include "base/context.h"
#include "base/error.h"
#include "notices/store.h"

namespace corvalet::app {

inline constexpr const char* kNotificationsUpdated = "notifications-updated";
inline constexpr const char* kAnnouncementsUpdated = "announcements-updated";
// The loop keeps the balance at most this old (plus one round) for the balance alerts.
inline constexpr std::chrono::seconds kUsageMaxAge{60};

// Whether the loop should read the balance now: nothing was read, by anyone, and the loop did not
// ask itself (a failed read is not retried at every round), for maxAge. A time after now (the
// clock was set back) does not count, or the balance would go unread until it came again.
bool usageDue(std::chrono::system_clock::time_point now, std::optional<std::chrono::system_clock::time_point> lastRead,
              std::optional<std::chrono::system_clock::time_point> lastAsked,
              std::chrono::milliseconds maxAge = kUsageMaxAge);

class NoticeCenter {
public:
    using WallClock = std::chrono::system_clock;

    // The store of local notices lives in the settings' data folder.
    NoticeCenter(FeatureContext ctx, std::shared_ptr<account::Service> svc);
    ~NoticeCenter();

    // Hooks the application fills; empty ones fall back as noted.
    // The usage summary, which also feeds the balance alerts; empty: no balance is read.
    std::function<base::Status()> FetchUsage;
    // When a balance was last read from the site by anyone (the page's own poll reads it about
    // once a minute too); empty or nullopt: never. The loop reads it only when this is older
    // than UsageMaxAge, so that a window that polls is not doubled by the loop.
    std::function<std::optional<WallClock::time_point>()> LastUsageAt;
    // How old the balance may grow before the loop reads it; a host that runs the loop faster
    // than real time shortens it in proportion.
    std::chrono::milliseconds UsageMaxAge = kUsageMaxAge;
    // Records announcements as read in the local state file while signed out; empty: the Core's
    // record of them, or "本地业务尚未初始化" without a Core.
    std::function<base::Status(const std::vector<std::int64_t>&)> MarkAnnouncementsReadLocally;
    // The clock; empty: the system clock.
    std::function<WallClock::time_point()> Now;
    // The loop's pause (5 seconds before the first round, 15 between rounds); returns true when
    // the lifetime ended. Empty: a wait on the lifetime.
    std::function<bool(const base::Context&, std::chrono::milliseconds)> Wait;

    void bind(BindingTable& table);
    // Starts the notification loop with the window's lifetime; stop() cancels it without waiting.
    void start(const base::Context& lifetime);
    void stop();
    // Waits until the loop has ended by itself.
    void join() { task_.join(); }

    // Bound methods.
    account::AccountFeed GetNotifications();
    base::Status RefreshNotifications();
    base::Status MarkNotificationsRead(const std::vector<std::string>& ids);
    base::Status AcknowledgeNotificationAlerts(const std::vector<std::string>& ids);
    account::ListResponse GetAnnouncements();
    base::Status RefreshAnnouncements();
    base::Status MarkAnnouncementsRead(const std::vector<std::int64_t>& ids);

    // A fresh balance from the usage summary (called with the account lock held).
    void observeBalance(const std::string& identity, double balance, WallClock::time_point at);
    // After a sign-in: the local notice error is cleared and the page told.
    void afterLogin();
    // After a sign-out: the open store, its account and the local notice error are forgotten.
    void afterLogout();
    // Emits "notifications-updated".
    void notifyChanged();
    // The notification loop, until the lifetime ends.
    void runNotifications(const base::Context& lifetime);

private:
    WallClock::time_point now() const { return Now ? Now() : WallClock::now(); }
    base::Context lifetime() const { return ctx_.window->lifetime(); }
    void emit(std::string_view event, const nlohmann::json& payload = nullptr);
    base::Result<notices::Store*> noticeStoreLocked(const std::string& identity);
    account::SiteResult<void> refreshAccountNotices(const base::Context& deadline, bool forced);
    account::SiteResult<void> refreshAnnouncementsContext(const base::Context& lifetime, bool forced);

    FeatureContext ctx_;
    std::shared_ptr<account::Service> svc_;
    std::filesystem::path dataDir_;

    // Local notices: the open store of one identity and the local error text.
    std::mutex noticeMu;
    std::string noticeAccount;
    std::unique_ptr<notices::Store> noticeStoreValue;
    std::string noticeError;

    // The account feed's pacing. remoteNoticeError and remoteNoticeUnsupported are written with
    // both locks held and may be read under either.
    std::mutex remoteNoticeMu;
    std::string remoteNoticeOwner;
    WallClock::time_point remoteNoticeNext{};
    std::string remoteNoticeError;
    bool remoteNoticeUnsupported = false;

    // Announcements: one refresh at a time, and the cache of one identity.
    std::mutex annRefreshMu;
    std::mutex annMu;
    std::string annAccount;
    account::ListResponse annCache;
    std::optional<WallClock::time_point> annNext;

    std::function<void()> cancel_;  // cancels the notification loop
    // The loop's thread; declared after what the loop uses, so that it ends before they go.
    BackgroundTask task_;
};

// True for an answer with status 404 or 405: the site has no such endpoint.
bool isMissingEndpoint(const account::SiteError& error);

}  // namespace corvalet::app
