// The service's announcements: a cache per account identity, reused for a minute, refreshed by
// the loop and on demand, and the read marks.

#include "account/client.h"
#include "app/notice_center.h"
#include "appcore/core.h"

namespace corvalet::app {

namespace {

using namespace std::chrono_literals;

constexpr auto kFetchDeadline = 30s;
constexpr auto kReuse = 60s;
constexpr auto kRetry = 30s;

constexpr const char* kAnnouncementsFailed = "公告刷新失败，请稍后重试";
constexpr const char* kAnnouncementsMissing = "站点尚未开通客户端公告接口，余额通知不受影响";
constexpr const char* kNoLocalState = "本地业务尚未初始化";

}  // namespace

account::SiteResult<void> NoticeCenter::refreshAnnouncementsContext(const base::Context& life, bool forced) {
    // Held across the site call on purpose: a second caller waits here, then finds the annNext the
    // first one set, so an unforced call returns without a fetch of its own.
    std::lock_guard refresh(annRefreshMu);
    if (life.done()) return std::unexpected(account::contextError(life));
    std::string identity = svc_->AccountIdentity();
    if (identity.empty()) return {};
    if (!forced) {
        std::lock_guard lock(annMu);
        // A success at 12:00:00 sets annNext to 12:01:00, so an unforced call at 12:00:40 stops
        // here; after a failure the hold is 30 seconds. Another identity is not held back.
        if (annAccount == identity && annNext && now() < *annNext) return {};
    }

    auto list = svc_->Announcements(base::Context::withTimeout(life, kFetchDeadline));
    // The caller's lifetime ending is its own answer; an expired fetch deadline is a failed fetch.
    if (life.done()) return std::unexpected(account::contextError(life));
    // The account can change while the fetch runs; without this check the list would be stored and
    // sent out under the wrong identity.
    if (svc_->AccountIdentity() != identity) return std::unexpected(base::Error(account::kSessionEnded));

    account::ListResponse copy;
    {
        std::lock_guard lock(annMu);
        // Emptied before the result is looked at, because the failure branch only sets Error and
        // would otherwise keep the previous account's items.
        if (annAccount != identity) {
            annCache = {};
            annAccount = identity;
        }
        if (list) {
            annNext = now() + kReuse;
            annCache = *list;
        } else {
            annNext = now() + kRetry;
            annCache.Error = isMissingEndpoint(list.error()) ? kAnnouncementsMissing : kAnnouncementsFailed;
        }
        copy = annCache;
    }
    emit(kAnnouncementsUpdated, copy);
    if (!list) return std::unexpected(list.error());
    return {};
}

account::ListResponse NoticeCenter::GetAnnouncements() {
    std::string identity = svc_->AccountIdentity();
    if (identity.empty()) return {};
    (void)refreshAnnouncementsContext(lifetime(), false);
    // The refresh result can be dropped above because a failed fetch leaves its text in
    // annCache.Error, next to the items still held. The identity is read again below since the
    // account may have changed during the fetch.
    std::lock_guard lock(annMu);
    if (annAccount == svc_->AccountIdentity()) return annCache;
    return {};
}

base::Status NoticeCenter::RefreshAnnouncements() {
    auto refreshed = refreshAnnouncementsContext(lifetime(), true);
    if (!refreshed) return base::fail(refreshed.error().error());
    return {};
}

base::Status NoticeCenter::MarkAnnouncementsRead(const std::vector<std::int64_t>& ids) {
    std::string identity = svc_->AccountIdentity();
    if (identity.empty()) {
        if (MarkAnnouncementsReadLocally) return MarkAnnouncementsReadLocally(ids);
        if (!ctx_.core) return base::fail(kNoLocalState);
        auto core = CV_TRY(ctx_.core());
        return core->MarkAnnouncementsRead(ids);
    }
    auto marked = svc_->MarkAnnouncementsRead(base::Context::withTimeout(lifetime(), kFetchDeadline), ids);
    if (!marked) return base::fail(marked.error().error());
    if (svc_->AccountIdentity() != identity) return base::fail(account::kSessionEnded);
    // Forced, because an unforced refresh within the reuse minute would leave the old read marks
    // in the cache.
    return RefreshAnnouncements();
}

}  // namespace corvalet::app
