/*
 * Holds the parts of an HTTP exchange that need no particular transport: the time limit, the body
 * cap and the redirect rules. requestBudget settles how long a request may take, and BodySink
 * takes the body piece by piece and says when to stop; its start sets the cap and flags that
 * append reads, so it belongs before the first piece. followRedirects drives the exchange through
 * the sendOnce it is given, rewriting its own copy of the request between hops.
 */
#include "platform/http_client.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/atomic_file.h"
#include "base/path_text.h"
#include "platform/http_client_internal.h"

namespace corvalet::platform {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
    // The bytes are taken as unsigned char because std::tolower is undefined for negative values.
    return std::ranges::equal(a, b,
                              [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalFold(key, name)) return value;
    }
    return {};
}

namespace detail {

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
    return std::ranges::any_of(headers, [&](const auto& h) { return equalFold(h.first, name); });
}

// The shorter of the request's limit and the time left in the Context wins: no limit on the
// request, 30000 ms in the options and 5000 ms left give 5000. Each failure here is marked as not
// having reached the server, since nothing was sent.
std::expected<std::chrono::milliseconds, HttpFailure> requestBudget(const base::Context& ctx,
                                                                    const HttpRequest& request,
                                                                    const HttpClientOptions& options) {
    using namespace std::chrono;
    if (ctx.done()) {
        if (ctx.deadlineExceeded()) {
            return std::unexpected(
                HttpFailure{HttpFailure::Kind::Timeout, "deadline exceeded before the request was sent", false});
        }
        return std::unexpected(HttpFailure{HttpFailure::Kind::Cancelled, "request cancelled", false});
    }
    milliseconds budget = request.timeout > milliseconds::zero() ? request.timeout : options.timeout;
    if (auto deadline = ctx.deadline()) {
        // The cast cuts fractions, so less than one millisecond left counts as expired.
        auto left = duration_cast<milliseconds>(*deadline - base::Context::Clock::now());
        if (left <= milliseconds::zero()) {
            return std::unexpected(
                HttpFailure{HttpFailure::Kind::Timeout, "deadline exceeded before the request was sent", false});
        }
        // A limit of zero or less means none was set, so the deadline takes its place. Without a
        // deadline that value is returned as it is.
        if (budget <= milliseconds::zero() || left < budget) budget = left;
    }
    return budget;
}

std::size_t bodyCap(const HttpRequest& request, const HttpClientOptions& options) {
    return request.maxBodyBytes > 0 ? request.maxBodyBytes : options.maxBodyBytes;
}

// Methods are compared exactly, so "get" in lower case does not count as repeatable.
bool mayRepeat(const HttpRequest& request) { return request.method == "GET" || request.method == "HEAD"; }

void BodySink::start(std::size_t cap, bool truncate, bool skip) {
    cap_ = cap;
    truncate_ = truncate;
    skip_ = skip;
}

// False tells the caller to stop reading; the flags tell why. stoppedEarly_ marks a wanted end,
// while tooLarge and refused_ mark the other two.
bool BodySink::append(std::string_view chunk) {
    if (skip_) {
        stoppedEarly_ = true;
        return false;
    }
    if (receiver_) {
        // The piece that would cross the cap is not delivered, not even in part: with a cap of 10
        // and 8 received, a piece of 4 is withheld and a piece of 2 passes. Truncation does not
        // apply to a receiver.
        if (received_ + chunk.size() > cap_) {
            tooLarge = true;
            return false;
        }
        received_ += chunk.size();
        static const HttpHeaders kNone;
        if (!(*receiver_)(status_, headers_ ? *headers_ : kNone, chunk)) {
            refused_ = true;
            return false;
        }
        return true;
    }
    if (body.size() + chunk.size() > cap_) {
        if (truncate_) {
            // Fills the body exactly to the cap: with a cap of 10 and 8 held, a piece of 4 adds 2
            // bytes.
            body.append(chunk.substr(0, cap_ - body.size()));
            truncated = true;
            stoppedEarly_ = true;
        } else {
            tooLarge = true;
        }
        return false;
    }
    body.append(chunk);
    return true;
}

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "scheme://authority" of an absolute URL, lower-cased; empty when it has none.
std::string originOf(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    auto end = url.find_first_of("/?#", scheme + 3);
    return lower(url.substr(0, end == std::string_view::npos ? url.size() : end));
}

bool hasHttpScheme(std::string_view url) {
    std::string l = lower(url.substr(0, 8));
    return l.starts_with("http://") || l.starts_with("https://");
}

bool isHttps(std::string_view url) { return lower(url.substr(0, 8)) == "https://"; }

HttpFailure redirectFailure(std::string message) {
    // The first hop has been answered, so the exchange has reached a server.
    return HttpFailure{HttpFailure::Kind::Transport, std::move(message), true};
}

}  // namespace

std::optional<std::string> resolveRedirect(std::string_view base, std::string_view location) {
    while (!location.empty() && std::isspace(static_cast<unsigned char>(location.front()))) location.remove_prefix(1);
    while (!location.empty() && std::isspace(static_cast<unsigned char>(location.back()))) location.remove_suffix(1);
    // A fragment is not sent to a server. A location that is only a fragment becomes empty and is
    // refused below.
    if (auto hash = location.find('#'); hash != std::string_view::npos) location = location.substr(0, hash);
    if (location.empty() || !hasHttpScheme(base)) return std::nullopt;

    // An absolute URL: any scheme followed by ":" before the first "/", "?" or "#".
    auto colon = location.find(':');
    auto firstSep = location.find_first_of("/?#");
    // The position matters: in "/a:b" the colon comes after the slash and belongs to the path.
    if (colon != std::string_view::npos && (firstSep == std::string_view::npos || colon < firstSep)) {
        if (!hasHttpScheme(location)) return std::nullopt;
        return std::string(location);
    }
    auto schemeEnd = base.find("://");
    if (location.starts_with("//")) return std::string(base.substr(0, schemeEnd + 1)) + std::string(location);
    auto authorityEnd = base.find_first_of("/?#", schemeEnd + 3);
    std::string origin(base.substr(0, authorityEnd == std::string_view::npos ? base.size() : authorityEnd));
    std::string_view rest = authorityEnd == std::string_view::npos ? std::string_view("/") : base.substr(authorityEnd);
    std::string_view path = rest.substr(0, rest.find_first_of("?#"));
    if (path.empty()) path = "/";
    if (location.starts_with("/")) return origin + std::string(location);
    if (location.starts_with("?")) return origin + std::string(path) + std::string(location);
    std::string_view dir = path.substr(0, path.rfind('/') + 1);
    return origin + std::string(dir) + std::string(location);
}

HttpResult followRedirects(const HttpRequest& request, const HttpClientOptions& options,
                           const std::function<HttpResult(const HttpRequest&)>& sendOnce) {
    // Changes to this copy last for all later hops: a credential dropped on the way to another
    // origin does not come back if the chain returns to the first.
    HttpRequest hop = request;
    int followed = 0;
    for (;;) {
        auto result = sendOnce(hop);
        if (!result) {
            // An earlier hop has been answered, so the exchange has reached a server.
            if (followed > 0) result.error().mayHaveReachedServer = true;
            return result;
        }
        int status = result->status;
        bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        std::string location = result->header("Location");
        if (options.redirects == RedirectPolicy::Never || !redirect || location.empty()) return result;
        // With a limit of 10, ten redirects are followed and the eleventh fails. A limit of 0
        // makes the first one fail, unlike RedirectPolicy::Never, which returns the redirect
        // answer itself.
        if (followed >= options.maxRedirects) {
            return std::unexpected(redirectFailure("stopped after " + std::to_string(followed) + " redirects"));
        }
        auto next = resolveRedirect(hop.url, location);
        if (!next) return std::unexpected(redirectFailure("redirect to an unusable address"));
        // Whatever the request carries (a bearer token, a password or refresh token in the body)
        // was meant for a TLS connection; plain http would show it to anyone on the way.
        if (isHttps(hop.url) && !isHttps(*next))
            return std::unexpected(redirectFailure("refused a redirect from https to http"));
        auto drop = [&](std::string_view name) {
            std::erase_if(hop.headers, [&](const auto& h) { return equalFold(h.first, name); });
        };
        // Compared while hop.url still holds the address that answered; the https check above
        // needs the old address too.
        bool crossOrigin = originOf(*next) != originOf(hop.url);
        if (crossOrigin) {
            drop("Authorization");
            drop("Proxy-Authorization");
            drop("Cookie");
        }
        // This must come before the body check below: a POST answered with 302 goes to another
        // origin as a GET without its body, while the same POST answered with 307 is refused. A
        // PUT answered with 301 keeps its method and body.
        if ((status == 303 && hop.method != "HEAD") || ((status == 301 || status == 302) && hop.method == "POST")) {
            hop.method = "GET";
            hop.body.clear();
            drop("Content-Type");
            drop("Content-Length");
        }
        // 307 and 308 repeat the request as it was. A body (credentials, a sign-in) goes only to
        // the origin it was written for; sending the request on without it would be another request.
        if (crossOrigin && !hop.body.empty()) {
            return std::unexpected(redirectFailure("refused to send the request body to another origin on a redirect"));
        }
        hop.url = std::move(*next);
        ++followed;
    }
}

std::string readCertificateFile(const std::string& path) {
    // The result holds an optional, so both layers are tested. A missing file and a failed read
    // both come back as empty text, and the caller cannot tell them apart.
    auto bytes = base::readFileIfExists(base::pathFromUtf8(path));
    return bytes && *bytes ? std::move(**bytes) : std::string();
}

}  // namespace detail

}  // namespace corvalet::platform
