// The account service behind the page's sign-in, key and balance methods, and the Core's key source.

#include "app/account_feature.h"

#include "account/service.h"
#include "appcore/core.h"

namespace corvalet::app {

// The parameter is copied into svc_ first and moved into methods_ last, which relies on the
// members' declaration order; both then share one service. The body reads ctx_, since ctx has been
// moved from.
AccountFeature::AccountFeature(FeatureContext ctx, std::shared_ptr<account::Service> svc)
    : ctx_(std::move(ctx)), svc_(svc), methods_(std::move(svc)) {
    // The hook holds the window slot, not a lifetime, so it picks up a window that is attached
    // after construction.
    methods_.Lifetime = [window = ctx_.window] { return window->lifetime(); };
    // Captures a copy of the whole context, which therefore must already carry the Core or its
    // start error when this feature is built.
    methods_.RestoreAll = [core = ctx_]() -> base::Status {
        auto c = CV_TRY(core.requireCore());
        return c->RestoreAll();
    };
    // The inverse of requireCore: a usable Core gives no value, a failed one gives the error that
    // stopped it.
    methods_.CoreStartError = [core = ctx_]() -> std::optional<base::Error> {
        auto c = core.requireCore();
        if (c) return std::nullopt;
        return c.error();
    };
    methods_.EmitStatus = [window = ctx_.window](const account::StatusInfo& status) { window->emit("status", status); };
}

// A free function, so the Core can be given its key source before any AccountFeature exists.
std::vector<appcore::KeyRef> cachedKeyRefs(account::Service* svc) {
    std::vector<appcore::KeyRef> out;
    if (!svc) return out;
    for (const auto& k : svc->CachedKeys()) out.push_back({k.ID, k.Name, k.Key, k.Active});
    return out;
}

void AccountFeature::start() {
    // The site ended the session during a renewal: tell the page it is signed out, and why.
    svc_->OnLoggedOut = [this](const std::string& message) {
        // Looked up when the callback runs, so the hook may be set after start(). It runs even
        // while no window is attached; only the status event below needs one.
        if (LoggedOut) LoggedOut();
        if (ctx_.window->get()) ctx_.window->emit("status", account::loggedOutStatus(message));
    };
}

void AccountFeature::bind(BindingTable& table) {
    // The entries keep a plain pointer into this object, so they may be called only while the
    // feature lives.
    auto* acct = &methods_;
    table.add("Login", [acct](std::string email, std::string password) { return acct->Login(email, password); });
    table.add("Logout", [acct] { return acct->Logout(); });
    table.add("HasSavedKey", [acct] { return acct->HasSavedKey(); });
    table.add("GetStatus", [acct] { return acct->GetStatus(); });
    table.add("GetCachedKeys", [acct] { return acct->GetCachedKeys(); });
    table.add("FetchKeys", [acct] { return acct->FetchKeys(); });
    table.add("SelectKey", [acct](std::string key, std::string name) { return acct->SelectKey(key, name); });
    table.add("GetUsageSummary", [acct] { return acct->GetUsageSummary(); });
    table.add("GetUsageSummaryForKey", [acct](std::string keyID) { return acct->GetUsageSummaryForKey(keyID); });
    table.add("GetFeatures", [acct] { return acct->GetFeatures(); });
}

}  // namespace corvalet::app
