/*
 * Keeps one signed-in session and runs site requests for it with an access token that is renewed
 * when needed. Most requests go through authed, which gets a token from accessToken and tries once
 * more if the site refuses it. The session state is guarded by mu, which is released during
 * network calls; refreshMu lets one renewal or logout run at a time and is taken before mu.
 * Because the session can change while a call is out, generation_ rises with each sign-in or
 * clearing, and a late answer from an older session stays out of the caches.
 */
#include "account/service.h"

#include <algorithm>
#include <set>

#include "account/request_checks.h"
#include "base/log.h"
#include "config/build_config.h"

namespace corvalet::account {
namespace {

constexpr auto kRenewBefore = std::chrono::seconds(120);
// The lifetime an access token is taken to have at most. The site's "expires_in" is used within
// [0, one day]: a negative value means renew at once, and a huge one would overflow the clock
// arithmetic (and never renew); a token that really lives longer is merely renewed early.
constexpr std::int64_t kMaxAccessLifetimeSeconds = 24 * 60 * 60;
constexpr auto kLogoutTimeout = std::chrono::seconds(5);

SiteError siteError(const char* text) { return SiteError(base::Error(text)); }

bool isSessionGone(const SiteError& e) { return e.error().is(kSessionGone); }

std::string lowerTrim(std::string_view s) {
    // Text of nothing but blanks gives an empty string. Lowercasing touches ASCII letters alone,
    // so the bytes of other UTF-8 characters stay as they are.
    auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n\v\f");
    std::string out(s.substr(b, e - b + 1));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

Service::Service(std::shared_ptr<Client> c, std::shared_ptr<Store> store, std::string deviceName)
    : c_(std::move(c)), store_(std::move(store)), deviceName_(std::move(deviceName)) {}

std::shared_ptr<Service> NewService(std::shared_ptr<Client> c, std::shared_ptr<Store> store, std::string deviceName) {
    return std::make_shared<Service>(std::move(c), std::move(store), std::move(deviceName));
}

std::shared_ptr<Service> NewAccountService(const std::filesystem::path& dataDir, ClientOptions options) {
    std::vector<std::string> bases(std::begin(config::kLineURLs), std::end(config::kLineURLs));
    return NewService(NewClient(std::move(bases), defaultUserAgent(), std::move(options)), NewFileStore(dataDir),
                      hostName());
}

// A clock set in Now governs both token expiry and the overview's fetch time.
std::chrono::system_clock::time_point Service::now() const { return Now ? Now() : std::chrono::system_clock::now(); }

// The caller holds mu. The flag is set before the load, so a failed load is not repeated on the
// next call; Login sets it too, so that the stored session cannot later overwrite the new one.
void Service::loadLocked() {
    if (loaded_) return;
    loaded_ = true;
    auto r = store_->Load();
    if (r && *r) saved_ = std::move(**r);
    // Signed out for this run only: the kept file may open at the next start.
    if (!r) base::logf("session not loaded: %w", {r.error()});
}

// The caller holds mu. With ExpiresIn 3600 the token counts as usable for 3480 seconds; with 120
// or less, usableLocked refuses it at once and the next accessToken call renews again.
void Service::setAccessLocked(const TokenPair& tp) {
    access_ = tp.AccessToken;
    accessExp_ = now() + std::chrono::seconds(std::clamp<std::int64_t>(tp.ExpiresIn, 0, kMaxAccessLifetimeSeconds));
}

// The caller holds mu. Memory is emptied before the store, so a failing Clear still leaves the
// user signed out here. loaded_ stays set, which keeps a file that could not be removed from being
// read again in this run.
base::Status Service::clearLocked() {
    saved_.reset();
    access_.clear();
    accessExp_ = {};
    keys_.clear();
    full_.clear();
    lastOv_.reset();
    ++generation_;
    return store_->Clear();
}

// The caller holds mu. stale is a token the site has just refused, and it is not handed out again
// however long it seems to have left. An empty stale rules out nothing, since an empty access_ is
// refused anyway.
bool Service::usableLocked(const std::string& stale) const {
    return !access_.empty() && access_ != stale && accessExp_ - now() > kRenewBefore;
}

SessionSnapshot Service::Snapshot() {
    std::lock_guard lock(mu);
    loadLocked();
    if (!saved_) return {};
    return SessionSnapshot{saved_->Email, saved_->SelectedKeyName, true};
}

// Tells whether a session is held, not whether the site still accepts it.
bool Service::HasSession() {
    std::lock_guard lock(mu);
    loadLocked();
    return saved_.has_value();
}

// The user id and the normalized mail, so a difference in case or outer blanks does not look like
// another account. Empty when signed out.
std::string Service::AccountIdentity() {
    std::lock_guard lock(mu);
    loadLocked();
    if (!saved_) return {};
    return base::format("%d:%s", {saved_->UserID, lowerTrim(saved_->Email)});
}

// Signed out and signed in without a choice look alike here: Login stores an empty key id and
// name.
SelectedKey Service::Selected() {
    std::lock_guard lock(mu);
    loadLocked();
    if (!saved_) return {};
    return SelectedKey{saved_->SelectedKeyID, saved_->SelectedKeyName};
}

// No load is needed, because the overview is held in memory alone. It is empty until Overview has
// received a balance in this session.
std::optional<double> Service::LastBalance() {
    std::lock_guard lock(mu);
    if (!lastOv_) return std::nullopt;
    return lastOv_->Balance;
}

std::optional<std::chrono::system_clock::time_point> Service::LastOverviewAt() {
    std::lock_guard lock(mu);
    if (!lastOv_) return std::nullopt;
    return lastOv_->FetchedAt;
}

// A key can appear twice, once from full_ and once from keys_. Both are read because Keys fills
// full_ while it is still fetching, before it publishes keys_.
std::vector<std::string> Service::HeldSecrets() {
    std::lock_guard lock(mu);
    loadLocked();
    std::vector<std::string> out;
    if (!access_.empty()) out.push_back(access_);
    if (saved_ && !saved_->RefreshToken.empty()) out.push_back(saved_->RefreshToken);
    for (const auto& [id, key] : full_) out.push_back(key);
    for (const auto& k : keys_) {
        if (!k.Key.empty()) out.push_back(k.Key);
    }
    return out;
}

// Returns a usable token at once, or renews it. The first check takes mu alone, so callers with a
// good token do not wait for a renewal in progress. Pass the refused token as stale to force a new
// one, or an empty string to accept the current one.
SiteResult<std::string> Service::accessToken(const base::Context& ctx, const std::string& stale) {
    {
        std::lock_guard lock(mu);
        loadLocked();
        if (!saved_) return std::unexpected(SiteError(notSignedIn()));
        if (usableLocked(stale)) return access_;
    }
    // Renewals run one after another, so that concurrent callers do not send the same refresh
    // token twice. Login does not take this lock, which is why the token sent is compared with the
    // saved one after the call.
    std::lock_guard renewal(refreshMu);
    std::string used;
    {
        std::lock_guard lock(mu);
        if (!saved_) return std::unexpected(SiteError(notSignedIn()));
        // Another caller may have renewed the token while this one waited.
        if (usableLocked(stale)) return access_;
        used = saved_->RefreshToken;
    }
    auto renewed = c_->Refresh(ctx, used);

    std::unique_lock lock(mu);
    if (!saved_ || saved_->RefreshToken != used) {
        // Signed out or signed in anew during the call: its answer belongs to no session.
        if (!access_.empty()) return access_;
        return std::unexpected(SiteError(notSignedIn()));
    }
    if (!renewed) {
        if (IsAuthRejected(renewed.error())) {
            // The site ended the session: signed out in memory whatever happens to the file. A
            // session.dat left behind only fails to renew once more at the next start.
            (void)clearLocked();
            // The handler may call methods that take mu, such as Snapshot, so mu must be free by
            // now. refreshMu is still held: the handler must not call Logout on this thread.
            lock.unlock();
            if (OnLoggedOut) OnLoggedOut(kSessionEnded);
            return std::unexpected(SiteError(sessionEnded()));
        }
        // Other failures, such as a lost connection, keep the session and its refresh token for a
        // later try.
        return std::unexpected(renewed.error());
    }
    // The site rotates the refresh token; an answer without one keeps the old, rather than
    // saving a session that could never be renewed again.
    if (!renewed->RefreshToken.empty()) saved_->RefreshToken = renewed->RefreshToken;
    setAccessLocked(*renewed);
    (void)store_->Save(*saved_);  // the session in memory goes on with the new tokens
    return access_;
}

// Runs call once, and a second time only after a 401 with "token_invalid"; the second answer is
// final. If two threads are refused with token A, the first renews it to B, and the other finds
// that B differs from its stale A and uses it without another renewal.
template <typename T, typename Call>
SiteResult<T> Service::authed(const base::Context& ctx, Call call) {
    std::string token = CV_TRY(accessToken(ctx, ""));
    SiteResult<T> first = call(token);
    if (first) return first;
    const APIError* api = first.error().api();
    if (!api || api->Status != 401 || api->Code != "token_invalid") return first;
    std::string fresh = CV_TRY(accessToken(ctx, token));
    return call(fresh);
}

SiteResult<void> Service::Login(const base::Context& ctx, const std::string& email, const std::string& password,
                                const std::string& code) {
    c_->SetDevice(store_->DeviceID(), deviceName_);
    TokenPair tp = CV_TRY(c_->Login(ctx, email, password, code));
    // Without an access token nothing can be called, and without a refresh token the session could
    // never be renewed: such an answer is not a sign-in, and the old session (if any) stays.
    if (tp.AccessToken.empty() || tp.RefreshToken.empty()) return std::unexpected(siteError(kUnreadable));
    // The site has been asked without mu held, and a failed sign-in has returned before this
    // point, leaving the earlier session untouched.
    std::lock_guard lock(mu);
    loaded_ = true;
    saved_ = Saved{tp.RefreshToken, tp.user.ID, tp.user.Email, tp.user.Name, "", ""};
    setAccessLocked(tp);
    keys_.clear();
    full_.clear();
    lastOv_.reset();
    // Answers still under way for the previous session must not fill the caches just emptied.
    ++generation_;
    CV_TRY_STATUS(store_->Save(*saved_));
    return {};
}

base::Status Service::Logout(const base::Context& ctx) {
    // Waits for a running renewal, so that the refresh token read below is the latest one and not
    // one already rotated away.
    std::lock_guard renewal(refreshMu);
    std::string refresh;
    {
        std::lock_guard lock(mu);
        loadLocked();
        if (saved_) refresh = saved_->RefreshToken;
    }
    if (!refresh.empty()) {
        // Best effort: the local session ends whatever the site says.
        (void)c_->Logout(base::Context::withTimeout(ctx, kLogoutTimeout), refresh);
    }
    std::lock_guard lock(mu);
    return clearLocked();
}

// A default result means that there is no session or that it is gone. Other errors come back
// beside true, since the session is kept. A token that is still usable is accepted without asking
// the site.
Validity Service::Validate(const base::Context& ctx) {
    if (!HasSession()) return {};
    auto token = accessToken(ctx, "");
    if (token) return Validity{true, std::nullopt};
    if (isSessionGone(token.error())) return {};
    return Validity{true, token.error().error()};
}

SiteResult<account::Me> Service::Me(const base::Context& ctx) {
    return authed<account::Me>(ctx, [&](const std::string& t) { return c_->Me(ctx, t); });
}

SiteResult<account::Overview> Service::Overview(const base::Context& ctx) {
    // Noted before the request: if it is 4 here and a sign-in makes it 5 meanwhile, the answer is
    // not cached.
    std::uint64_t generation;
    {
        std::lock_guard lock(mu);
        generation = generation_;
    }
    account::Overview ov =
        CV_TRY(authed<account::Overview>(ctx, [&](const std::string& t) { return c_->Overview(ctx, t); }));
    std::lock_guard lock(mu);
    if (ov.Balance) {
        ov.FetchedAt = now();
        ov.Fresh = true;
        if (generation == generation_) lastOv_ = ov;
        return ov;
    }
    // Reached when the site answered without a balance; a failed request has already returned
    // above. The last good overview then stands in, marked as not fresh and with its old fetch
    // time.
    if (lastOv_ && generation == generation_) {
        account::Overview cached = *lastOv_;
        cached.Fresh = false;
        return cached;
    }
    return std::unexpected(siteError(kNoBalance));
}

// Fetches the list, then fills in full key values from full_ or by one reveal request per active
// key that lacks one. With A and B listed and A and D in full_, D is dropped, A comes from memory
// and B is revealed if active.
SiteResult<std::vector<KeyView>> Service::Keys(const base::Context& ctx) {
    std::uint64_t generation;
    {
        std::lock_guard lock(mu);
        generation = generation_;
    }
    std::vector<KeyInfo> list =
        CV_TRY(authed<std::vector<KeyInfo>>(ctx, [&](const std::string& t) { return c_->Keys(ctx, t); }));
    {
        std::lock_guard lock(mu);
        if (generation != generation_) return std::unexpected(SiteError(sessionEnded()));
        std::set<std::string> listed;
        for (const auto& k : list) listed.insert(k.ID);
        // Forgets the values of keys no longer listed, so HeldSecrets does not go on returning
        // them from here.
        std::erase_if(full_, [&](const auto& entry) { return !listed.count(entry.first); });
    }
    std::vector<KeyView> views;
    views.reserve(list.size());
    for (auto& info : list) {
        KeyView view;
        // Moves the listed fields into the view; from here on the id must be read from view, not
        // from info.
        static_cast<KeyInfo&>(view) = std::move(info);
        {
            // This lock must end before authed below, which takes mu again through accessToken.
            std::lock_guard lock(mu);
            if (auto it = full_.find(view.ID); it != full_.end()) view.Key = it->second;
        }
        if (view.Active && view.Key.empty()) {
            auto revealed =
                authed<std::string>(ctx, [&](const std::string& t) { return c_->RevealKey(ctx, t, view.ID); });
            if (!revealed) {
                if (isSessionGone(revealed.error())) return std::unexpected(revealed.error());
                // The key stays without its full value; the next fetch tries again.
            } else if (!revealed->empty()) {
                view.Key = *revealed;
                std::lock_guard lock(mu);
                if (generation == generation_) full_[view.ID] = *revealed;
            }
        }
        views.push_back(std::move(view));
    }
    std::lock_guard lock(mu);
    // The session may have changed during the reveals. Check and assignment share one lock, so
    // keys_ never receives another session's list.
    if (generation != generation_) return std::unexpected(SiteError(sessionEnded()));
    keys_ = views;
    return views;
}

SiteResult<account::ToolInstallTicket> Service::ToolInstallTicket(const base::Context& ctx, const std::string& tool) {
    return authed<account::ToolInstallTicket>(
        ctx, [&](const std::string& t) { return c_->ToolInstallTicket(ctx, t, tool); });
}

SiteResult<account::ToolVersions> Service::ToolVersions(const base::Context& ctx) {
    return authed<account::ToolVersions>(ctx, [&](const std::string& t) { return c_->ToolVersions(ctx, t); });
}

SiteResult<AccountFeed> Service::Notifications(const base::Context& ctx) {
    return authed<AccountFeed>(ctx, [&](const std::string& t) { return c_->Notifications(ctx, t); });
}

SiteResult<void> Service::MarkNotificationsRead(const base::Context& ctx, const std::vector<std::string>& ids) {
    // One bad id stops the whole request. An empty list then succeeds without a request, even when
    // signed out.
    CV_TRY_STATUS(checkNotificationIDs(ids));
    if (ids.empty()) return {};
    return authed<void>(ctx, [&](const std::string& t) { return c_->MarkNotificationsRead(ctx, t, ids); });
}

SiteResult<ListResponse> Service::Announcements(const base::Context& ctx) {
    return authed<ListResponse>(ctx, [&](const std::string& t) { return c_->Announcements(ctx, t); });
}

SiteResult<void> Service::MarkAnnouncementsRead(const base::Context& ctx, const std::vector<std::int64_t>& ids) {
    CV_TRY_STATUS(checkAnnouncementIDs(ids));
    if (ids.empty()) return {};
    return authed<void>(ctx, [&](const std::string& t) { return c_->MarkAnnouncementsRead(ctx, t, ids); });
}

// The result of the last complete Keys call, empty after a sign-in or sign-out until Keys runs
// again. SelectKey searches this same list, so Keys has to come first.
std::vector<KeyView> Service::CachedKeys() {
    std::lock_guard lock(mu);
    return keys_;
}

base::Status Service::SelectKey(const std::string& fullKey, const std::string& name) {
    std::lock_guard lock(mu);
    loadLocked();
    if (!saved_) return base::fail(notSignedIn());
    // An empty fullKey means a search by name, the way to reach a key whose full value was not
    // revealed. With equal names the first match decides.
    auto match = std::find_if(keys_.begin(), keys_.end(),
                              [&](const KeyView& k) { return fullKey.empty() ? k.Name == name : k.Key == fullKey; });
    if (match == keys_.end() || !match->Active) return base::fail(kKeyNotSelectable);
    // Copy, save, swap: a failed save leaves the selection as it was.
    Saved next = *saved_;
    next.SelectedKeyID = match->ID;
    next.SelectedKeyName = match->Name;
    CV_TRY_STATUS(store_->Save(next));
    saved_ = std::move(next);
    return {};
}

}  // namespace corvalet::account
