#pragma once
// The signed-in session: sign-in, the refresh token in the protected session file, a short-lived
// access token renewed shortly before it expires, one retry when the site rejects a stale token,
// the key list with full values revealed on request, the selected key and the last good overview.
//
// Lock order: refreshMu before mu. mu is never held during a site call or a callback.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/client.h"
#include "account/site_error.h"
#include "account/site_records.h"
#include "account/store.h"
#include "base/context.h"

namespace corvalet::account {

inline constexpr const char* kNotSignedIn = "尚未登录";
inline constexpr const char* kSessionEnded = "登录已失效，请重新登录";
// The kind of both errors above: there is no session to use, and the caller asks the user to
// sign in again instead of reporting a network fault.
inline constexpr base::ErrorKind kSessionGone{"session gone"};
inline base::Error notSignedIn() { return base::Error(kNotSignedIn, kSessionGone); }
inline base::Error sessionEnded() { return base::Error(kSessionEnded, kSessionGone); }
inline constexpr const char* kKeyNotSelectable = "这把密钥不存在或已停用，请刷新密钥列表";
inline constexpr const char* kNoBalance = "暂时无法读取余额，请稍后再试";

// A key from the list plus its full value, empty while not revealed.
struct KeyView : KeyInfo {
    std::string Key;
};

struct SessionSnapshot {
    std::string Email;
    std::string KeyName;
    bool SignedIn = false;
};

struct SelectedKey {
    std::string ID;
    std::string Name;
};

// Validate's answer: whether the session counts as valid, and the error that kept it from being
// checked (the session then counts as valid).
struct Validity {
    bool Valid = false;
    std::optional<base::Error> Error;
};

class Service {
public:
    Service(std::shared_ptr<Client> c, std::shared_ptr<Store> store, std::string deviceName);

    // Called, without any lock held, when the site ends the session on a renewal.
    std::function<void(const std::string&)> OnLoggedOut;
    // The clock; empty means the system clock.
    std::function<std::chrono::system_clock::time_point()> Now;

    SessionSnapshot Snapshot();
    bool HasSession();
    // "%d:%s": user id and the trimmed, lower-cased e-mail address; empty when signed out.
    std::string AccountIdentity();
    SelectedKey Selected();

    SiteResult<void> Login(const base::Context& ctx, const std::string& email, const std::string& password,
                           const std::string& code);
    base::Status Logout(const base::Context& ctx);
    Validity Validate(const base::Context& ctx);

    SiteResult<account::Me> Me(const base::Context& ctx);
    SiteResult<account::Overview> Overview(const base::Context& ctx);
    SiteResult<std::vector<KeyView>> Keys(const base::Context& ctx);
    SiteResult<account::ToolInstallTicket> ToolInstallTicket(const base::Context& ctx, const std::string& tool);
    SiteResult<account::ToolVersions> ToolVersions(const base::Context& ctx);
    SiteResult<AccountFeed> Notifications(const base::Context& ctx);
    SiteResult<void> MarkNotificationsRead(const base::Context& ctx, const std::vector<std::string>& ids);
    SiteResult<ListResponse> Announcements(const base::Context& ctx);
    SiteResult<void> MarkAnnouncementsRead(const base::Context& ctx, const std::vector<std::int64_t>& ids);

    // The last fetched key list; empty before the first fetch and after sign-in or sign-out.
    std::vector<KeyView> CachedKeys();
    base::Status SelectKey(const std::string& fullKey, const std::string& name);

    // The balance of the last overview fetched in this session; nullopt when none.
    std::optional<double> LastBalance();
    // When that overview was fetched; nullopt when none.
    std::optional<std::chrono::system_clock::time_point> LastOverviewAt();
    // Every secret the session holds now (tokens, full key values), so that a report shown to
    // the user can mask them. Nothing is fetched.
    std::vector<std::string> HeldSecrets();

    // A valid access token, renewed first when it is missing, about to expire or named stale.
    SiteResult<std::string> accessToken(const base::Context& ctx, const std::string& stale);

private:
    template <typename T, typename Call>
    SiteResult<T> authed(const base::Context& ctx, Call call);

    std::chrono::system_clock::time_point now() const;
    void loadLocked();
    void setAccessLocked(const TokenPair& tp);
    base::Status clearLocked();
    bool usableLocked(const std::string& stale) const;

    std::shared_ptr<Client> c_;
    std::shared_ptr<Store> store_;
    std::string deviceName_;

    std::mutex refreshMu;  // serialises token renewal and sign-out
    std::mutex mu;         // guards everything below
    bool loaded_ = false;
    std::optional<Saved> saved_;
    std::string access_;
    std::chrono::system_clock::time_point accessExp_{};
    std::vector<KeyView> keys_;
    std::map<std::string, std::string> full_;  // key id -> full value
    std::optional<account::Overview> lastOv_;
    // Changes at every sign-in and sign-out, so that a slow fetch that spans one does not fill
    // the new session's caches with the old account's data.
    std::uint64_t generation_ = 0;
};

std::shared_ptr<Service> NewService(std::shared_ptr<Client> c, std::shared_ptr<Store> store, std::string deviceName);

// The service as the desktop client builds it: a site client on the build's three line URLs with
// the client's user agent, a file store in the data folder and the host name as device name.
std::shared_ptr<Service> NewAccountService(const std::filesystem::path& dataDir, ClientOptions options = {});

// The computer's host name; empty when it cannot be read.
std::string hostName();

}  // namespace corvalet::account
