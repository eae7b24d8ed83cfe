// Wiring of the notification side into the application: its hooks, the poll's start and the
// bound methods.

#include "account/bound_methods.h"
#include "app/app.h"
#include "appcore/core.h"

namespace corvalet::app {

// Needs initAccount to have run: the center takes acctService, and three hooks are set on acct.
// The links go both ways, with the center asking the account for usage and the account reporting
// balances, sign-in and sign-out.
void App::initNotices() {
    notices = std::make_unique<NoticeCenter>(acctService, dataDir);
    notices->Lifetime = [this] {
        auto win = window();
        return win ? win->lifetime : base::Context::background();
    };
    notices->Emit = [this](std::string_view event, const nlohmann::json& payload) { emit(event, payload); };
    // The summary itself is dropped; the center learns only whether the fetch succeeded.
    notices->FetchUsage = [this]() -> base::Status {
        CV_TRY_STATUS(acct->GetUsageSummary());
        return {};
    };
    // Without a Core this returns its start error and marks nothing.
    notices->MarkAnnouncementsReadLocally = [this](const std::vector<std::int64_t>& ids) -> base::Status {
        auto c = CV_TRY(requireCore());
        return c->MarkAnnouncementsRead(ids);
    };
    acct->ObserveBalance = [this](const std::string& identity, double balance, std::chrono::system_clock::time_point at) {
        notices->observeBalance(identity, balance, at);
    };
    acct->AfterLogin = [this] { notices->afterLogin(); };
    acct->AfterLogout = [this] { notices->afterLogout(); };
}

void App::startNotices(const base::Context& lifetime) {
    // The poll gets a token of its own, derived from the window's lifetime, so noticeStop can end
    // the poll without cancelling the lifetime that other work uses.
    base::Context token = base::Context::withCancel(lifetime);
    // Set before the task starts, so a running poll always has a way to be stopped.
    noticeStop = [token] { token.cancel(); };
    noticeTask.start(token, [this](const base::Context& t) { notices->runNotifications(t); });
}

// Notification ids are strings while announcement ids are 64-bit integers, so the two mark-read
// methods take different lists and are not interchangeable.
void App::bindNotices(BindingTable& table) {
    table.add("GetNotifications", [this] { return notices->GetNotifications(); });
    table.add("RefreshNotifications", [this] { return notices->RefreshNotifications(); });
    table.add("MarkNotificationsRead", [this](std::vector<std::string> ids) { return notices->MarkNotificationsRead(ids); });
    table.add("AcknowledgeNotificationAlerts",
              [this](std::vector<std::string> ids) { return notices->AcknowledgeNotificationAlerts(ids); });
    table.add("GetAnnouncements", [this] { return notices->GetAnnouncements(); });
    table.add("RefreshAnnouncements", [this] { return notices->RefreshAnnouncements(); });
    table.add("MarkAnnouncementsRead",
              [this](std::vector<std::int64_t> ids) { return notices->MarkAnnouncementsRead(ids); });
}

}  // namespace corvalet::app
