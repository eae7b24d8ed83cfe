// The notification bell's back end: local balance alerts, the account feed with its pacing, the
// marks, and the loop that keeps them fresh.

#include <algorithm>
#include <charconv>

#include "account/client.h"
#include "app/notice_center.h"
#include "base/log.h"
#include "notices/account_ids.h"

namespace corvalet::app {

namespace {

using namespace std::chrono_literals;

constexpr auto kCallDeadline = 30s;
constexpr auto kFeedInterval = 15s;
// Four pauses of the loop, so a failing feed is asked about once a minute unless a caller forces
// it.
constexpr auto kFeedRetry = 60s;
constexpr auto kFirstRound = 5s;
constexpr auto kRoundPause = 15s;
// Counts local and account ids together, before they are sorted apart.
constexpr std::size_t kMaxMarkIDs = 200;

constexpr const char* kLocalUnreadable = "无法读取本地通知记录";
constexpr const char* kBalanceNotSaved = "余额已刷新，但无法保存通知记录";
constexpr const char* kFeedFailed = "通知同步失败，显示上次保存的记录";
constexpr const char* kFeedMissing = "站点尚未开通充值通知，本地余额提醒仍可使用";
constexpr const char* kTooManyIDs = "通知编号过多";
constexpr const char* kBadID = "通知编号不正确";
constexpr std::string_view kLocalPrefix = "local:";

// "local:" and a decimal local id of at least 1.
std::optional<std::int64_t> localID(std::string_view id) {
    if (!id.starts_with(kLocalPrefix)) return std::nullopt;
    std::string_view digits = id.substr(kLocalPrefix.size());
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // "local:12" gives 12, while "local:", "local:0", "local:-3" and "local:12x" give nothing; a
    // number too large for 64 bits is refused through ec.
    if (digits.empty() || digits[0] == '-' || ec != std::errc() || end != digits.data() + digits.size() || n < 1)
        return std::nullopt;
    return n;
}

account::AccountItem asAccountItem(const notices::Item& item) {
    // The prefix is what lets MarkNotificationsRead send the id back to the local store and not to
    // the site.
    return account::AccountItem{std::string(kLocalPrefix) + std::to_string(item.ID),
                                item.Kind,
                                item.Title,
                                item.Body,
                                notices::formatTime(item.CreatedAt),
                                item.IsRead,
                                false};
}

}  // namespace

bool usageDue(std::chrono::system_clock::time_point now, std::optional<std::chrono::system_clock::time_point> lastRead,
              std::optional<std::chrono::system_clock::time_point> lastAsked, std::chrono::milliseconds maxAge) {
    auto recent = [&](std::optional<std::chrono::system_clock::time_point> at) {
        // With a maxAge of 60 seconds and now at 12:05:00, a time of 12:04:30 is recent, 12:04:00
        // is not because the age must be below the limit, and 12:06:00 is ignored as lying ahead.
        return at && *at <= now && now - *at < maxAge;
    };
    return !recent(lastRead) && !recent(lastAsked);
}

bool isMissingEndpoint(const account::SiteError& error) {
    const account::APIError* api = error.api();
    // An error without an API answer has no status to judge, so it counts as an ordinary failure
    // and not as a missing endpoint.
    return api && (api->Status == 404 || api->Status == 405);
}

void NoticeCenter::emit(std::string_view event, const nlohmann::json& payload) { ctx_.window->emit(event, payload); }

void NoticeCenter::notifyChanged() { emit(kNotificationsUpdated); }

// Call with noticeMu held. The pointer is borrowed from noticeStoreValue and dies when another
// identity's store is opened or afterLogout() runs, so it must not be used after the lock is
// released.
base::Result<notices::Store*> NoticeCenter::noticeStoreLocked(const std::string& identity) {
    if (noticeStoreValue && noticeAccount == identity) return noticeStoreValue.get();
    // A failed open returns here, before either member is touched, so the store and noticeAccount
    // keep belonging together.
    auto opened = CV_TRY(notices::Store::Open(notices::storePath(dataDir_, identity)));
    noticeStoreValue = std::move(opened);
    noticeAccount = identity;
    return noticeStoreValue.get();
}

void NoticeCenter::observeBalance(const std::string& identity, double balance, WallClock::time_point at) {
    // A balance that arrives after an account switch is dropped, so it cannot raise an alert in
    // the new account's store.
    if (identity.empty() || identity != svc_->AccountIdentity()) return;
    bool alert = false, errorChanged = false;
    {
        std::lock_guard lock(noticeMu);
        std::string old = noticeError;
        // The inner function gives CV_TRY something to return from, so a failure still reaches the
        // lines below that record and log it.
        base::Status outcome = [&]() -> base::Status {
            notices::Store* store = CV_TRY(noticeStoreLocked(identity));
            auto made = CV_TRY(store->Observe(notices::toTime(at), balance));
            alert = made.has_value();
            return {};
        }();
        noticeError = outcome ? "" : kBalanceNotSaved;
        if (!outcome) base::logf("通知记录保存失败：%w", {outcome.error()});
        // Only a change of the text counts: when two saves fail in a row, the first tells the page
        // and the second stays quiet.
        errorChanged = old != noticeError;
    }
    if (alert || errorChanged) notifyChanged();
}

void NoticeCenter::afterLogin() {
    {
        std::lock_guard lock(noticeMu);
        noticeError.clear();
    }
    notifyChanged();
}

void NoticeCenter::afterLogout() {
    {
        std::lock_guard lock(noticeMu);
        noticeError.clear();
        noticeStoreValue.reset();
        noticeAccount.clear();
    }
    notifyChanged();
}

account::SiteResult<void> NoticeCenter::refreshAccountNotices(const base::Context& deadline, bool forced) {
    // Taken before noticeMu and held through the site call, so feed requests run one after
    // another; a waiting unforced call then usually finds remoteNoticeNext already moved on.
    std::lock_guard remote(remoteNoticeMu);
    if (deadline.done()) return std::unexpected(account::contextError(deadline));
    std::string identity = svc_->AccountIdentity();
    if (identity.empty()) return {};
    // The pacing holds for one owner only, so the first refresh after an account switch goes to
    // the site at once.
    if (!forced && remoteNoticeOwner == identity && now() < remoteNoticeNext) return {};

    auto feed = svc_->Notifications(deadline);
    if (deadline.done()) return std::unexpected(account::contextError(deadline));
    // Checked before anything is stored, so one account's feed cannot be synced into another's
    // store.
    if (svc_->AccountIdentity() != identity) return std::unexpected(base::Error(account::kSessionEnded));
    remoteNoticeOwner = identity;
    // Provisional: a failure below, including one of the local store, moves it out to 60 seconds.
    remoteNoticeNext = now() + kFeedInterval;

    std::optional<account::SiteError> failure;
    bool changed = false, errorChanged = false;
    {
        std::lock_guard lock(noticeMu);
        std::string old = remoteNoticeError;
        // Cleared at each completed fetch, so a site that begins to offer the feed is taken up
        // without a restart.
        remoteNoticeUnsupported = false;
        // Fetch, open and sync form one chain; the first step that fails gives the failure, and
        // the later ones are not tried.
        if (!feed) {
            failure = feed.error();
        } else if (auto store = noticeStoreLocked(identity); !store) {
            failure = store.error();
        } else if (auto synced = (*store)->SyncAccount(notices::toTime(now()), *feed); !synced) {
            failure = synced.error();
        } else {
            changed = *synced;
        }
        if (failure) {
            remoteNoticeNext = now() + kFeedRetry;
            remoteNoticeUnsupported = isMissingEndpoint(*failure);
            remoteNoticeError = remoteNoticeUnsupported ? kFeedMissing : kFeedFailed;
        } else {
            // A feed that arrived can still carry an error text of its own, which is shown to the
            // page as it stands.
            remoteNoticeError = feed->Error;
        }
        errorChanged = old != remoteNoticeError;
    }
    if (changed || errorChanged) notifyChanged();
    if (failure) return std::unexpected(*failure);
    return {};
}

account::AccountFeed NoticeCenter::GetNotifications() {
    account::AccountFeed out;
    out.Version = 1;
    std::string identity = svc_->AccountIdentity();
    if (identity.empty()) return out;
    (void)refreshAccountNotices(base::Context::withTimeout(lifetime(), kCallDeadline), false);

    // The refresh result is not needed: its failure text is in remoteNoticeError, and the feed
    // stored earlier can still be shown. The lock is taken only now because the refresh locks
    // noticeMu itself.
    std::lock_guard lock(noticeMu);
    auto store = noticeStoreLocked(identity);
    if (!store) {
        out.Error = kLocalUnreadable;
        return out;
    }
    // Once the site delivers its account feed, the bell shows it; the local alerts are still
    // recorded but only shown while there is no such feed.
    if (auto stored = (*store)->AccountFeed(); stored.initialized && !remoteNoticeUnsupported) {
        stored.feed.Error = remoteNoticeError;
        return stored.feed;
    }
    out.Source = "local";
    for (const auto& item : (*store)->GetFeed().Items) {
        // Left out before the count below, so a balance increase neither appears in the bell nor
        // adds to the unread number.
        if (item.Kind == "balance-increased") continue;
        out.Items.push_back(asAccountItem(item));
        if (!item.IsRead) ++out.UnreadCount;
    }
    // A local storage error comes first, since this list is built from the local store; the feed's
    // error shows only when there is none.
    out.Error = noticeError.empty() ? remoteNoticeError : noticeError;
    return out;
}

base::Status NoticeCenter::MarkNotificationsRead(const std::vector<std::string>& ids) {
    std::string identity = svc_->AccountIdentity();
    if (identity.empty()) return {};
    if (ids.size() > kMaxMarkIDs) return base::fail(kTooManyIDs);
    std::vector<std::int64_t> local;
    std::vector<std::string> remote;
    // The whole list is checked before anything is marked: with "local:3" and "local:0" the call
    // fails on the second id and the first stays as it was.
    for (const auto& id : ids) {
        if (id.starts_with(kLocalPrefix)) {
            auto n = localID(id);
            if (!n) return base::fail(kBadID);
            local.push_back(*n);
        } else if (notices::ValidAccountID(id)) {
            remote.push_back(id);
        } else {
            return base::fail(kBadID);
        }
    }
    // The site is marked before the local store, so a failure here returns with the local ids
    // untouched. The forced refresh then brings the new read marks into the stored feed, which
    // GetNotifications reads.
    if (!remote.empty()) {
        auto marked = svc_->MarkNotificationsRead(base::Context::withTimeout(lifetime(), kCallDeadline), remote);
        if (!marked) return base::fail(marked.error().error());
        if (svc_->AccountIdentity() != identity) return base::fail(account::kSessionEnded);
        auto refreshed = refreshAccountNotices(base::Context::withTimeout(lifetime(), kCallDeadline), true);
        if (!refreshed) return base::fail(refreshed.error().error());
    }
    base::Status outcome;
    {
        std::lock_guard lock(noticeMu);
        outcome = [&]() -> base::Status {
            notices::Store* store = CV_TRY(noticeStoreLocked(identity));
            return store->MarkRead(local);
        }();
    }
    // Sent after noticeMu is released, so a page that answers by calling GetNotifications does not
    // wait on this call.
    if (outcome) notifyChanged();
    return outcome;
}

base::Status NoticeCenter::AcknowledgeNotificationAlerts(const std::vector<std::string>& ids) {
    if (ids.size() > kMaxMarkIDs) return base::fail(kTooManyIDs);
    std::string identity = svc_->AccountIdentity();
    if (identity.empty()) return {};
    std::lock_guard lock(noticeMu);
    notices::Store* store = CV_TRY(noticeStoreLocked(identity));
    // The ids go to the store as given, without the sorting by prefix done in
    // MarkNotificationsRead, and no event is sent.
    return store->AccountAlertsShown(ids);
}

base::Status NoticeCenter::RefreshNotifications() {
    // The clock starts before the balance is read: if FetchUsage takes 20 seconds, the feed has 10
    // left. FetchUsage itself is not given this deadline.
    base::Context deadline = base::Context::withTimeout(lifetime(), kCallDeadline);
    base::Status usage = FetchUsage ? FetchUsage() : base::Status{};
    auto feed = refreshAccountNotices(deadline, true);
    // A feed that worked settles the result, even when the balance read failed.
    if (feed) return {};
    // A site without the feed still has the balance alerts: then only the balance counts.
    if (isMissingEndpoint(feed.error())) return usage;
    return base::fail(feed.error().error());
}

void NoticeCenter::runNotifications(const base::Context& token) {
    auto pause = [&](std::chrono::milliseconds d) { return Wait ? Wait(token, d) : token.waitFor(d); };
    // A true answer means the lifetime ended during the wait, so the loop leaves without starting
    // a round.
    if (pause(kFirstRound)) return;
    std::uint64_t round = 0;  // counts only the rounds with someone signed in
    // When the loop last asked for the balance, and for which account.
    std::optional<WallClock::time_point> usageAskedAt;
    std::string usageAskedFor;
    for (;;) {
        if (token.done()) return;
        if (std::string identity = svc_->AccountIdentity(); !identity.empty()) {
            // The balance about once a minute, counting the reads of the page's poll: with the
            // window shown the page reads it and the loop only watches; hidden, the loop reads.
            WallClock::time_point at = now();
            // A request made for another account does not count, so after a switch the earlier
            // request does not delay the new account's balance.
            std::optional<WallClock::time_point> asked = usageAskedFor == identity ? usageAskedAt : std::nullopt;
            if (FetchUsage && usageDue(at, LastUsageAt ? LastUsageAt() : std::nullopt, asked, UsageMaxAge)) {
                // Noted before the call and whatever its result, so a failing read is tried again
                // after UsageMaxAge and not at the next round.
                usageAskedAt = at;
                usageAskedFor = identity;
                (void)FetchUsage();
            }
            (void)refreshAccountNotices(base::Context::withTimeout(token, kCallDeadline), false);
            // Rounds 0, 20, 40 and so on; with 15-second pauses that is about every five minutes.
            // Forced, so the reuse minute does not skip it.
            if (round % 20 == 0) (void)refreshAnnouncementsContext(token, true);
            ++round;
        }
        if (pause(kRoundPause)) return;
    }
}

}  // namespace corvalet::app
