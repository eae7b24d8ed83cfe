/*
 * Sends account requests to a list of base URLs and turns the answers into records or errors. The
 * public methods choose path, token and body; call passes them to send and decodes the returned
 * text, while requests whose answer body is ignored use send directly. send walks the bases and
 * stores the one that gave a final answer in pref_, which later requests start from. bases_ does
 * not change after construction and is read without a lock; mu_ covers pref_ and the device
 * values.
 */
#include "account/client.h"

#include <algorithm>

#include "account/request_checks.h"
#include "config/build_config.h"

namespace corvalet::account {
namespace {

using nlohmann::json;

// Request paths start with a slash, so trailing ones are cut here: " host/api// " becomes
// "host/api". Text of only spaces or only slashes becomes empty.
std::string trimBase(std::string s) {
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
    s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

std::string trimSpace(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n\v\f");
    // Both ends are inclusive, hence the + 1: for "  ab " b is 2 and e is 3, giving length 2.
    return std::string(s.substr(b, e - b + 1));
}

// Whether a failed send ended because the caller's context did. The HTTP client rounds the time
// left down to whole milliseconds, so a timeout may be reported a moment before the context
// itself sees its deadline pass; wait out that moment rather than treat it as the site's fault.
bool endedWithContext(const base::Context& ctx, const platform::HttpFailure& failure) {
    if (ctx.done()) return true;
    if (failure.kind != platform::HttpFailure::Kind::Timeout) return false;
    auto deadline = ctx.deadline();
    if (!deadline) return false;
    auto left = *deadline - base::Context::Clock::now();
    // With more than 5 ms left, the timeout was the attempt's own limit and another base may be
    // tried. With 0.6 ms left, the wait below lasts up to 1.6 ms, enough for the context to see
    // its deadline pass.
    if (left > std::chrono::milliseconds(5)) return false;
    ctx.waitFor(left + std::chrono::milliseconds(1));
    return ctx.done();
}

// These statuses report a gateway or availability problem, so another base may still answer. Other
// errors, 500 included, are taken as final.
bool retryable(int status) { return status == 502 || status == 503 || status == 504; }

}  // namespace

std::string defaultUserAgent() { return std::string("Corvalet-Desktop/") + config::kVersion; }

base::Error contextError(const base::Context& ctx) {
    return base::Error(ctx.deadlineExceeded() ? "context deadline exceeded" : "context canceled");
}

// The status alone is not enough: a 401 with another code or none does not count, nor does an
// error that carries no APIError.
bool IsAuthRejected(const SiteError& error) {
    const APIError* api = error.api();
    return api && api->Status == 401 && (api->Code == "token_invalid" || api->Code == "refresh_invalid");
}

APIError parseError(int status, std::string_view body) {
    APIError e;
    e.Status = status;
    // A body that is not JSON, such as a proxy's HTML page, is discarded without throwing. Members
    // of the wrong type are skipped one by one, so a bad "code" does not lose a good "message".
    auto j = json::parse(body, nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
        if (auto m = j.find("message"); m != j.end() && m->is_string()) e.Message = trimSpace(m->get<std::string>());
        if (auto d = j.find("data"); d != j.end() && d->is_object()) {
            if (auto c = d->find("code"); c != d->end() && c->is_string()) e.Code = c->get<std::string>();
            if (auto t = d->find("needTotp"); t != d->end() && t->is_boolean()) e.NeedTotp = t->get<bool>();
            if (auto v = d->find("needVerify"); v != d->end() && v->is_boolean()) e.NeedVerif = v->get<bool>();
        }
    }
    // Checked after trimming, so a message of only spaces also gets the fallback.
    if (e.Message.empty()) e.Message = base::format("请求失败（HTTP %d）", {status});
    return e;
}

Client::Client(std::vector<std::string> bases, std::string userAgent, ClientOptions options)
    : userAgent_(std::move(userAgent)), requestTimeout_(options.requestTimeout), hc_(std::move(options.http)) {
    for (auto& b : bases) {
        std::string t = trimBase(std::move(b));
        // Blank entries are dropped, so pref_ indexes this cleaned list and not the caller's. The
        // list may end up empty, which send reports as an error.
        if (!t.empty()) bases_.push_back(std::move(t));
    }
    if (!hc_) {
        platform::HttpClientOptions o;
        o.timeout = requestTimeout_;
        o.redirects = platform::RedirectPolicy::Follow;
        o.maxBodyBytes = kMaxResponseBytes;
        // The constructor parameter has already been moved from, so the member is read.
        o.userAgent = userAgent_;
        o.extraCAFiles = std::move(options.extraCAFiles);
        if (std::string_view ca = config::kExtraCAFile; !ca.empty()) o.extraCAFiles.emplace_back(ca);
        o.proxyFromEnvironment = true;
        hc_ = platform::makeHttpClient(std::move(o));
    }
}

std::shared_ptr<Client> NewClient(std::vector<std::string> bases, std::string userAgent, ClientOptions options) {
    return std::make_shared<Client>(std::move(bases), std::move(userAgent), std::move(options));
}

void Client::SetDevice(std::string deviceID, std::string deviceName) {
    std::lock_guard lock(mu_);
    deviceID_ = std::move(deviceID);
    deviceName_ = std::move(deviceName);
}

std::size_t Client::preferred() const {
    std::lock_guard lock(mu_);
    return pref_;
}

void Client::setPref(std::size_t index) {
    std::lock_guard lock(mu_);
    pref_ = index;
}

SiteResult<std::string> Client::send(const base::Context& ctx, const std::string& method, const std::string& path,
                                     const std::string& access, const std::optional<json>& body) {
    std::string encoded;
    if (body) {
        try {
            // dump() throws when a string is not valid UTF-8, which text typed by a user could be;
            // the caller gets an error instead of an exception.
            encoded = body->dump();  // members in ascending order of their names
        } catch (const std::exception& e) {
            return std::unexpected(SiteError(base::Error(e.what())));
        }
    }
    const bool idempotent = method == "GET";
    const std::size_t n = bases_.size();
    // Read once, so a parallel request that changes pref_ cannot make this loop skip or repeat a
    // base. With 3 bases and start 2, the order is 2, 0, 1.
    const std::size_t start = preferred();

    std::optional<SiteError> last;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t index = (start + i) % n;
        const std::string& base = bases_[index];

        platform::HttpRequest req;
        req.method = method;
        req.url = base + path;
        req.body = encoded;
        req.timeout = requestTimeout_;
        req.maxBodyBytes = kMaxResponseBytes;
        // An oversized answer still arrives with its status and bodyTruncated set: a 2xx is then
        // refused, while an error answer still goes through parseError.
        req.truncateBody = true;
        req.headers.emplace_back("Accept", "application/json");
        req.headers.emplace_back("User-Agent", userAgent_);
        if (body) req.headers.emplace_back("Content-Type", "application/json");
        if (!access.empty()) req.headers.emplace_back("Authorization", "Bearer " + access);

        auto res = hc_->send(ctx, req);
        if (!res) {
            // Once the caller's context has ended, further bases would fail too, and the caller
            // should see that reason rather than a connection error.
            if (endedWithContext(ctx, res.error())) return std::unexpected(SiteError(contextError(ctx)));
            SiteError err(base::errorf("无法连接 %s：%w", {base, res.error().error()}));
            // A request that must not arrive twice moves on only when it certainly never arrived.
            if (!idempotent && res.error().mayHaveReachedServer) return std::unexpected(std::move(err));
            last = std::move(err);
            continue;
        }

        const auto& resp = *res;
        if (resp.status >= 200 && resp.status <= 299) {
            // Set before the truncation check: the base did answer, even if its body is unusable.
            setPref(index);
            if (resp.bodyTruncated) return std::unexpected(SiteError(base::Error(kUnreadable)));
            return resp.body;
        }
        APIError api = parseError(resp.status, resp.body);
        // A 503 to a GET moves on to the next base. A POST stops here with the same status,
        // because the site may already have acted on it.
        if (retryable(resp.status) && idempotent) {
            last = SiteError(std::move(api));
            continue;
        }
        setPref(index);
        return std::unexpected(SiteError(std::move(api)));
    }
    // Each pass of the loop either returns or sets last, so it is empty only when there are no
    // bases. When all fail, the error of the last base tried is returned and pref_ stays as it
    // was.
    if (last) return std::unexpected(std::move(*last));
    return std::unexpected(SiteError(base::Error("没有可用的站点地址")));
}

template <typename T>
SiteResult<T> Client::call(const base::Context& ctx, const std::string& method, const std::string& path,
                           const std::string& access, const std::optional<json>& body) {
    std::string raw = CV_TRY(send(ctx, method, path, access, body));
    T out{};
    // An empty 2xx body counts as success and gives a default record, so a caller that depends on
    // a field must check it.
    if (raw.empty()) return out;
    auto j = json::parse(raw, nullptr, false);
    if (j.is_discarded() || !decodeRecord(j, out)) return std::unexpected(SiteError(base::Error(kUnreadable)));
    return out;
}

SiteResult<TokenPair> Client::Login(const base::Context& ctx, const std::string& email, const std::string& password,
                                    const std::string& code) {
    json body;
    {
        // The lock covers only the copying of the device values. send locks mu_ itself through
        // preferred() and setPref(), so holding it across the call would deadlock.
        std::lock_guard lock(mu_);
        body = json{{"code", code},
                    {"device_id", deviceID_},
                    {"device_name", deviceName_},
                    {"email", email},
                    {"password", password}};
    }
    return call<TokenPair>(ctx, "POST", "/api/client/login", "", body);
}

SiteResult<TokenPair> Client::Refresh(const base::Context& ctx, const std::string& refreshToken) {
    return call<TokenPair>(ctx, "POST", "/api/client/refresh", "", json{{"refresh_token", refreshToken}});
}

SiteResult<void> Client::Logout(const base::Context& ctx, const std::string& refreshToken) {
    // Any complete 2xx answer is success; its body is not parsed.
    CV_TRY(send(ctx, "POST", "/api/client/logout", "", json{{"refresh_token", refreshToken}}));
    return {};
}

SiteResult<account::Me> Client::Me(const base::Context& ctx, const std::string& access) {
    return call<account::Me>(ctx, "GET", "/api/client/me", access, std::nullopt);
}

SiteResult<std::vector<KeyInfo>> Client::Keys(const base::Context& ctx, const std::string& access) {
    KeyList list = CV_TRY(call<KeyList>(ctx, "GET", "/api/client/keys", access, std::nullopt));
    return std::move(list.Keys);
}

SiteResult<std::string> Client::RevealKey(const base::Context& ctx, const std::string& access, const std::string& id) {
    // The id becomes part of the URL path, so it is checked before the request is built.
    if (!cleanID(id)) return std::unexpected(SiteError(base::Error("密钥编号不正确")));
    RevealedKey k =
        CV_TRY(call<RevealedKey>(ctx, "POST", "/api/client/keys/" + id + "/reveal", access, json::object()));
    return std::move(k.Key);
}

SiteResult<account::Overview> Client::Overview(const base::Context& ctx, const std::string& access) {
    return call<account::Overview>(ctx, "GET", "/api/client/overview", access, std::nullopt);
}

SiteResult<account::ToolInstallTicket> Client::ToolInstallTicket(const base::Context& ctx, const std::string& access,
                                                                 const std::string& tool) {
    // Being a POST, this is not repeated on another base once it may have reached the server.
    return call<account::ToolInstallTicket>(ctx, "POST", "/api/client/tool-install-ticket", access,
                                            json{{"tool", tool}});
}

SiteResult<account::ToolVersions> Client::ToolVersions(const base::Context& ctx, const std::string& access) {
    return call<account::ToolVersions>(ctx, "GET", "/api/client/tool-versions", access, std::nullopt);
}

SiteResult<ListResponse> Client::Announcements(const base::Context& ctx, const std::string& access) {
    return call<ListResponse>(ctx, "GET", "/api/client/announcements", access, std::nullopt);
}

SiteResult<void> Client::MarkAnnouncementsRead(const base::Context& ctx, const std::string& access,
                                               const std::vector<std::int64_t>& ids) {
    CV_TRY_STATUS(checkAnnouncementIDs(ids));
    // Nothing to mark is a success without a request.
    if (ids.empty()) return {};
    CV_TRY(send(ctx, "POST", "/api/client/announcements/read", access, json{{"ids", ids}}));
    return {};
}

SiteResult<AccountFeed> Client::Notifications(const base::Context& ctx, const std::string& access) {
    return call<AccountFeed>(ctx, "GET", "/api/client/notifications", access, std::nullopt);
}

SiteResult<void> Client::MarkNotificationsRead(const base::Context& ctx, const std::string& access,
                                               const std::vector<std::string>& ids) {
    CV_TRY_STATUS(checkNotificationIDs(ids));
    if (ids.empty()) return {};
    // These ids are strings, so the body looks like {"ids":["a","b"]}, where announcements send
    // numbers, as in {"ids":[3,7]}.
    CV_TRY(send(ctx, "POST", "/api/client/notifications/read", access, json{{"ids", ids}}));
    return {};
}

}  // namespace corvalet::account
