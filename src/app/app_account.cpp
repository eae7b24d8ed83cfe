// The account service behind the page's sign-in, key and balance methods, and the Core's key source.

#include "account/bound_methods.h"
#include "account/client.h"
#include "account/service.h"
#include "account/store.h"
#include "app/app.h"
#include "appcore/core.h"

namespace corvalet::app {

// Must run before initNotices, which passes acctService on and sets hooks on acct, and before
// startAccount, which dereferences acctService.
void App::initAccount() {
    account::ClientOptions options;
    options.extraCAFiles = settings.extraCAFiles;
    auto client = account::NewClient(settings.lineURLs, account::defaultUserAgent(), std::move(options));
    // The client is moved into the service, so later access goes through acctService.
    acctService = account::NewService(std::move(client), account::NewFileStore(dataDir), account::hostName());

    acct = std::make_unique<account::AccountMethods>(acctService);
    // Evaluated at each call: before a window exists the methods get a background context,
    // afterwards the window's own lifetime.
    acct->Lifetime = [this] {
        auto win = window();
        return win ? win->lifetime : base::Context::background();
    };
    // CV_TRY returns requireCore's error early, so without a Core nothing is restored and the
    // caller learns why.
    acct->RestoreAll = [this]() -> base::Status {
        auto c = CV_TRY(requireCore());
        return c->RestoreAll();
    };
    // error() is read only when core is null, the case in which requireCore holds an error and not
    // a value.
    acct->CoreStartError = [this]() -> std::optional<base::Error> {
        if (core) return std::nullopt;
        return requireCore().error();
    };
    acct->EmitStatus = [this](const account::StatusInfo& status) { emit("status", status); };
}

// The Core calls this through its Keys hook each time it wants the keys, so it sees the service's
// current cache and not a list taken at start-up. Before initAccount has run the list is empty.
std::vector<appcore::KeyRef> App::knownKeys() const {
    std::vector<appcore::KeyRef> out;
    if (!acctService) return out;
    for (const auto& k : acctService->CachedKeys()) out.push_back({k.ID, k.Name, k.Key, k.Active});
    return out;
}

void App::startAccount() {
    // The site ended the session during a renewal: tell the page it is signed out, and why.
    acctService->OnLoggedOut = [this](const std::string& message) {
        // The callback uses notices unchecked, so initNotices must have run before a renewal can
        // end the session. This step comes before the window test because it applies without a
        // window too.
        notices->notifyChanged();
        if (window()) emit("status", account::loggedOutStatus(message));
    };
}

// The entries reach acct through this at call time, so binding itself does not need acct, but the
// first call does.
void App::bindAccount(BindingTable& table) {
    table.add("Login", [this](std::string email, std::string password) { return acct->Login(email, password); });
    table.add("Logout", [this] { return acct->Logout(); });
    table.add("HasSavedKey", [this] { return acct->HasSavedKey(); });
    table.add("GetStatus", [this] { return acct->GetStatus(); });
    table.add("GetCachedKeys", [this] { return acct->GetCachedKeys(); });
    table.add("FetchKeys", [this] { return acct->FetchKeys(); });
    table.add("SelectKey", [this](std::string key, std::string name) { return acct->SelectKey(key, name); });
    table.add("GetUsageSummary", [this] { return acct->GetUsageSummary(); });
    table.add("GetUsageSummaryForKey", [this](std::string keyID) { return acct->GetUsageSummaryForKey(keyID); });
    table.add("GetFeatures", [this] { return acct->GetFeatures(); });
}

}  // namespace corvalet::app
