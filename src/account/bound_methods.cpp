/*
 * Turns the page's calls into calls on the session service and reshapes the answers into page
 * records. Calls that take a context get one derived from the window's lifetime and limited by
 * kCallTimeout. Login, Logout and the usage summary hold usageMu throughout, so none of them can
 * change the account while another is halfway. The hooks are optional, and each is tested before
 * it is called.
 */
#include "account/bound_methods.h"

#include "base/log.h"

namespace corvalet::account {

std::vector<APIKey> toAPIKeys(const std::vector<KeyView>& keys) {
    std::vector<APIKey> out;
    out.reserve(keys.size());
    for (const auto& k : keys)
        out.push_back(APIKey{k.ID, k.Name, k.Key.empty() ? k.Preview : k.Key, k.Active ? "active" : "disabled"});
    return out;
}

// A signed-in session with no selected key is still "idle", but it carries the e-mail; a
// signed-out one carries neither e-mail nor key name.
StatusInfo statusFromSnapshot(const SessionSnapshot& snap) {
    StatusInfo s;
    s.State = "idle";
    if (!snap.SignedIn) return s;
    s.Email = snap.Email;
    if (!snap.KeyName.empty()) {
        s.State = "connected";
        s.KeyName = snap.KeyName;
    }
    return s;
}

StatusInfo loggedOutStatus(const std::string& reason) {
    StatusInfo s;
    s.State = "logged_out";
    s.Error = reason;
    return s;
}

base::Context AccountMethods::lifetime() const { return Lifetime ? Lifetime() : base::Context::background(); }

base::Context AccountMethods::callCtx() const { return base::Context::withTimeout(lifetime(), kCallTimeout); }

base::Result<std::vector<APIKey>> AccountMethods::Login(const std::string& email, const std::string& password) {
    std::lock_guard lock(usageMu);
    auto signedIn = svc_->Login(callCtx(), email, password, "");
    if (!signedIn) {
        if (const APIError* api = signedIn.error().api(); api && api->NeedTotp) return base::fail(kTotpUnsupported);
        return base::fail(signedIn.error().error());
    }
    // Runs with usageMu held. The mutex is not recursive, so the hook must not call Login, Logout
    // or the usage summary on this thread.
    if (AfterLogin) AfterLogin();
    // The service is already signed in here, so an error from this fetch means the keys are
    // missing, not that sign-in failed.
    return fetchKeys();
}

base::Status AccountMethods::Logout() {
    std::lock_guard lock(usageMu);
    // Tools must not keep using the account's keys after it signs out; a failed restore is
    // logged and sign-out goes on, since the user can still restore them by hand.
    if (!RestoreAll) {
        std::optional<base::Error> startError = CoreStartError ? CoreStartError() : std::nullopt;
        base::logf("退出登录：无法还原工具配置：%v", {startError ? *startError : base::Error("本地业务尚未初始化")});
    } else if (auto restored = RestoreAll(); !restored) {
        base::logf("退出登录：还原工具配置失败（已继续退出登录），可以在工具管理里手动处理：%v", {restored.error()});
    }
    // The result is held back so that AfterLogout runs even when the service reports an error.
    auto result = svc_->Logout(callCtx());
    if (AfterLogout) AfterLogout();
    return result;
}

bool AccountMethods::HasSavedKey() {
    return svc_->Validate(base::Context::withTimeout(lifetime(), kCallTimeout)).Valid;
}

StatusInfo AccountMethods::GetStatus() { return statusFromSnapshot(svc_->Snapshot()); }

std::vector<APIKey> AccountMethods::GetCachedKeys() { return toAPIKeys(svc_->CachedKeys()); }

base::Result<std::vector<APIKey>> AccountMethods::FetchKeys() { return fetchKeys(); }

base::Result<std::vector<APIKey>> AccountMethods::fetchKeys() {
    auto keys = svc_->Keys(callCtx());
    if (!keys) return base::fail(keys.error().error());
    return toAPIKeys(*keys);
}

base::Status AccountMethods::SelectKey(const std::string& fullKey, const std::string& name) {
    CV_TRY_STATUS(svc_->SelectKey(fullKey, name));
    if (EmitStatus) EmitStatus(GetStatus());
    return {};
}

base::Result<Summary> AccountMethods::GetUsageSummary() { return getUsageSummary(); }

base::Result<Summary> AccountMethods::GetUsageSummaryForKey(const std::string&) { return getUsageSummary(); }

base::Result<Summary> AccountMethods::getUsageSummary() {
    std::lock_guard lock(usageMu);
    base::Context life = lifetime();
    if (life.done()) return base::fail(contextError(life));
    // Taken before the fetch and compared after it: if the account changed in between, the balance
    // belongs to the earlier one and is dropped with sessionEnded().
    std::string identity = svc_->AccountIdentity();
    base::Context ctx = base::Context::withTimeout(life, kCallTimeout);
    auto ov = svc_->Overview(ctx);
    if (!ov) return base::fail(ov.error().error());
    if (ctx.done()) return base::fail(contextError(ctx));
    if (svc_->AccountIdentity() != identity) return base::fail(sessionEnded());
    // The alerts get only a fresh balance with a value and a fetch time; other answers still
    // produce a summary for the page.
    if (ov->Fresh && ov->Balance && ov->FetchedAt && ObserveBalance)
        ObserveBalance(identity, *ov->Balance, *ov->FetchedAt);
    return summaryFromOverview(*ov, Now ? Now() : std::chrono::system_clock::now());
}

}  // namespace corvalet::account
