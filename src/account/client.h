#pragma once
// The client of the site's account API (paths under /api/client/). The site answers under
// several base URLs; each request tries them in turn, starting with the one that answered last.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/site_error.h"
#include "account/site_records.h"
#include "base/context.h"
#include "platform/http_client.h"

namespace corvalet::account {

inline constexpr std::size_t kMaxResponseBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds kRequestTimeout{20};
// A successful answer whose body is not the record it should be.
inline constexpr const char* kUnreadable = "站点返回了无法识别的内容";

// "Corvalet-Desktop/" and the program version.
std::string defaultUserAgent();

// The error of a context that has ended: its deadline passed or it was cancelled.
base::Error contextError(const base::Context& ctx);

struct ClientOptions {
    // The HTTP client to use; empty means one made with the site's limits.
    std::shared_ptr<platform::HttpClient> http;
    // Extra trusted certificate authorities for the HTTP client made here.
    std::vector<std::string> extraCAFiles;
    // Limit of one attempt on one base, connection, redirects and body included.
    std::chrono::milliseconds requestTimeout = kRequestTimeout;
};

class Client {
public:
    Client(std::vector<std::string> bases, std::string userAgent, ClientOptions options = {});

    // Sent with the sign-in request.
    void SetDevice(std::string deviceID, std::string deviceName);

    SiteResult<TokenPair> Login(const base::Context& ctx, const std::string& email, const std::string& password,
                                const std::string& code);
    SiteResult<TokenPair> Refresh(const base::Context& ctx, const std::string& refreshToken);
    SiteResult<void> Logout(const base::Context& ctx, const std::string& refreshToken);
    SiteResult<account::Me> Me(const base::Context& ctx, const std::string& access);
    SiteResult<std::vector<KeyInfo>> Keys(const base::Context& ctx, const std::string& access);
    SiteResult<std::string> RevealKey(const base::Context& ctx, const std::string& access, const std::string& id);
    SiteResult<account::Overview> Overview(const base::Context& ctx, const std::string& access);
    SiteResult<account::ToolInstallTicket> ToolInstallTicket(const base::Context& ctx, const std::string& access,
                                                             const std::string& tool);
    SiteResult<account::ToolVersions> ToolVersions(const base::Context& ctx, const std::string& access);
    SiteResult<ListResponse> Announcements(const base::Context& ctx, const std::string& access);
    SiteResult<void> MarkAnnouncementsRead(const base::Context& ctx, const std::string& access,
                                           const std::vector<std::int64_t>& ids);
    SiteResult<AccountFeed> Notifications(const base::Context& ctx, const std::string& access);
    SiteResult<void> MarkNotificationsRead(const base::Context& ctx, const std::string& access,
                                           const std::vector<std::string>& ids);

    const std::vector<std::string>& bases() const { return bases_; }
    // Index of the base tried first.
    std::size_t preferred() const;

private:
    // One logical request. On a 2xx answer gives its body (possibly empty).
    SiteResult<std::string> send(const base::Context& ctx, const std::string& method, const std::string& path,
                                 const std::string& access, const std::optional<nlohmann::json>& body);
    template <typename T>
    SiteResult<T> call(const base::Context& ctx, const std::string& method, const std::string& path,
                       const std::string& access, const std::optional<nlohmann::json>& body);
    void setPref(std::size_t index);

    std::vector<std::string> bases_;
    std::string userAgent_;
    std::chrono::milliseconds requestTimeout_;
    std::shared_ptr<platform::HttpClient> hc_;

    mutable std::mutex mu_;  // guards pref_, deviceID_, deviceName_
    std::size_t pref_ = 0;
    std::string deviceID_;
    std::string deviceName_;
};

std::shared_ptr<Client> NewClient(std::vector<std::string> bases, std::string userAgent, ClientOptions options = {});

// The error the site's answer describes; the message falls back to "请求失败（HTTP %d）".
APIError parseError(int status, std::string_view body);

}  // namespace corvalet::account
