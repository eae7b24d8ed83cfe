#pragma once
// The application's account methods that the page calls (sign-in, sign-out, status, keys, the
// balance card, features), over the session service. The application owns one and fills the
// hooks: its window lifetime, the Core's restore, the notice side and its events.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/service.h"
#include "account/ui_records.h"
#include "base/context.h"
#include "base/error.h"

namespace corvalet::account {

inline constexpr const char* kTotpUnsupported = "该账号开启了两步验证，客户端暂不支持，请先在网页端使用";
inline constexpr auto kCallTimeout = std::chrono::seconds(30);

class AccountMethods {
public:
    explicit AccountMethods(std::shared_ptr<Service> svc) : svc_(std::move(svc)) {}

    // The window's lifetime; empty means one that never ends (before the window starts).
    std::function<base::Context()> Lifetime;
    // Puts every taken-over tool back (the Core's RestoreAll); empty when there is no Core.
    std::function<base::Status()> RestoreAll;
    // Why the Core could not be made, used in the log when RestoreAll is empty.
    std::function<std::optional<base::Error>()> CoreStartError;
    // After a successful sign-in: clear the local notice error and emit "notifications-updated".
    std::function<void()> AfterLogin;
    // After sign-out: forget the notice error, store and account; emit "notifications-updated".
    std::function<void()> AfterLogout;
    // Emits "status" with the current status; empty while the window has not started.
    std::function<void(const StatusInfo&)> EmitStatus;
    // Hands a fresh balance to the balance alerts.
    std::function<void(const std::string& identity, double balance, std::chrono::system_clock::time_point at)>
        ObserveBalance;
    // The clock; empty means the system clock.
    std::function<std::chrono::system_clock::time_point()> Now;

    base::Result<std::vector<APIKey>> Login(const std::string& email, const std::string& password);
    base::Status Logout();
    bool HasSavedKey();
    StatusInfo GetStatus();
    std::vector<APIKey> GetCachedKeys();
    base::Result<std::vector<APIKey>> FetchKeys();
    base::Status SelectKey(const std::string& fullKey, const std::string& name);
    base::Result<Summary> GetUsageSummary();
    base::Result<Summary> GetUsageSummaryForKey(const std::string& keyID);
    Features GetFeatures() const { return defaultFeatures(); }

    Service& service() { return *svc_; }

    // The application's account lock: serialises sign-in, sign-out and the usage summary.
    std::mutex usageMu;

private:
    base::Context lifetime() const;
    base::Context callCtx() const;
    base::Result<std::vector<APIKey>> fetchKeys();
    base::Result<Summary> getUsageSummary();

    std::shared_ptr<Service> svc_;
};

// Keys as the page sees them: the full value when known, else the preview.
std::vector<APIKey> toAPIKeys(const std::vector<KeyView>& keys);
// "connected" with e-mail and key name when a key is selected, "idle" otherwise.
StatusInfo statusFromSnapshot(const SessionSnapshot& snap);
// The "status" payload sent when the site has ended the session.
StatusInfo loggedOutStatus(const std::string& reason);

}  // namespace corvalet::account
