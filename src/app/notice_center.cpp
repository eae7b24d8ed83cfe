// The notice center's construction, its loop's start and stop, and its bound methods.

#include "app/notice_center.h"

namespace corvalet::app {

// dataDir_ is taken from ctx_ and not from the parameter, which has been moved from by then; this
// relies on ctx_ being declared before dataDir_.
NoticeCenter::NoticeCenter(FeatureContext ctx, std::shared_ptr<account::Service> svc)
    : ctx_(std::move(ctx)), svc_(std::move(svc)), dataDir_(ctx_.settings.dataDir) {}

NoticeCenter::~NoticeCenter() { task_.end(); }

void NoticeCenter::start(const base::Context& lifetime) {
    base::Context token = base::Context::withCancel(lifetime);
    // The closure keeps its own copy of the token, so stop() can cancel the loop without going
    // through task_.
    cancel_ = [token] { token.cancel(); };
    // The loop runs through a plain this pointer, so it must have ended before the object goes.
    task_.start(token, [this](const base::Context& t) { runNotifications(t); });
}

void NoticeCenter::stop() {
    // Until start() has run, cancel_ is empty, and calling an empty std::function would throw.
    if (cancel_) cancel_();
}

void NoticeCenter::bind(BindingTable& table) {
    table.add("GetNotifications", [this] { return GetNotifications(); });
    table.add("RefreshNotifications", [this] { return RefreshNotifications(); });
    table.add("MarkNotificationsRead", [this](std::vector<std::string> ids) { return MarkNotificationsRead(ids); });
    table.add("AcknowledgeNotificationAlerts",
              [this](std::vector<std::string> ids) { return AcknowledgeNotificationAlerts(ids); });
    table.add("GetAnnouncements", [this] { return GetAnnouncements(); });
    table.add("RefreshAnnouncements", [this] { return RefreshAnnouncements(); });
    table.add("MarkAnnouncementsRead", [this](std::vector<std::int64_t> ids) { return MarkAnnouncementsRead(ids); });
}

}  // namespace corvalet::app
