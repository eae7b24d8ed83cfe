#pragma once
// The page's sign-in, key and balance methods over the account service, and the account's keys
// as the Core sees them.
//
// Binds: Login, Logout, HasSavedKey, GetStatus, GetCachedKeys, FetchKeys, SelectKey,
// GetUsageSummary, GetUsageSummaryForKey, GetFeatures.
// Threads: bound methods on the call threads; the logged-out callback on whichever thread renews
// the session. No task of its own.
// Locks: the account methods' and the service's own locks; through ObserveBalance the notice
// center's noticeMu is taken after them, never before.

#include <functional>
#include <memory>
#include <vector>

#include "account/bound_methods.h"
#include "app/binding_table.h"
#include "app/feature_context.h"
#include "appcore/key_ref.h"

namespace corvalet::account {
class Service;
}

namespace corvalet::app {

class AccountFeature {
public:
    AccountFeature(FeatureContext ctx, std::shared_ptr<account::Service> svc);

    // The methods themselves; their hooks toward the notices (ObserveBalance, AfterLogin,
    // AfterLogout) are set here by the App.
    account::AccountMethods& methods() { return methods_; }
    // Runs when the site ended the session during a renewal, before the page is told; empty: nothing.
    std::function<void()> LoggedOut;

    // From start-up on, a session the site ended reaches the page as a signed-out status.
    void start();
    void bind(BindingTable& table);

private:
    FeatureContext ctx_;
    std::shared_ptr<account::Service> svc_;
    account::AccountMethods methods_;
};

// The service's cached keys as the Core sees them; none without a service.
std::vector<appcore::KeyRef> cachedKeyRefs(account::Service* svc);

}  // namespace corvalet::app
