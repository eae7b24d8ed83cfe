#pragma once
// Pieces shared by the platform implementations of the HTTP client.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.h"

namespace corvalet::platform::detail {

#ifdef _WIN32
// An environment variable as UTF-8, from the wide environment: the proxy variables may hold text
// that the ANSI code page cannot.
std::string environmentText(const char* name);
#endif

bool hasHeader(const HttpHeaders& headers, std::string_view name);

// The time this request may take: its own limit (or the client's), shortened to what is left of
// the context's deadline. Fails without sending when the context has already ended.
std::expected<std::chrono::milliseconds, HttpFailure> requestBudget(const base::Context& ctx,
                                                                    const HttpRequest& request,
                                                                    const HttpClientOptions& options);

std::size_t bodyCap(const HttpRequest& request, const HttpClientOptions& options);

// Whether the request may go on a kept connection. HTTP stacks send a request again by themselves
// when a kept connection turns out closed under it; a read may arrive twice, anything else (a
// sign-in, a purchase) must not, so it goes on a fresh connection that is not kept afterwards.
bool mayRepeat(const HttpRequest& request);

// Collects a response body under the cap. append() returns false when reading must stop:
// the cap was passed (tooLarge, or truncated when cutting is allowed) or the body is skipped.
class BodySink {
public:
    void start(std::size_t cap, bool truncate, bool skip);
    // Hands the pieces to the request's receiver instead of keeping them; setHead gives it the
    // answer's status and headers before the first piece.
    void streamTo(const HttpRequest& request) { receiver_ = request.bodyReceiver ? &request.bodyReceiver : nullptr; }
    void setHead(int status, const HttpHeaders& headers) {
        status_ = status;
        headers_ = &headers;
    }
    bool append(std::string_view chunk);
    // The receiver stopped the transfer.
    bool refused() const { return refused_; }
    // Reading stopped on purpose and the response is still good (cut at the cap, or skipped).
    bool stoppedEarly() const { return stoppedEarly_; }

    std::string body;
    bool tooLarge = false;
    bool truncated = false;

private:
    std::size_t cap_ = 0;
    bool truncate_ = false;
    bool skip_ = false;
    bool stoppedEarly_ = false;
    const std::function<bool(int, const HttpHeaders&, std::string_view)>* receiver_ = nullptr;
    int status_ = 0;
    const HttpHeaders* headers_ = nullptr;
    std::size_t received_ = 0;
    bool refused_ = false;
};

// The bytes of a file of trusted certificates (UTF-8 path). A missing or unreadable file adds no
// certificate: requests then fail their certificate check as they would without it.
std::string readCertificateFile(const std::string& path);

// The absolute URL a Location header leads to from base; none when it is not http or https.
std::optional<std::string> resolveRedirect(std::string_view base, std::string_view location);

// Sends the request through sendOnce (one exchange, no redirects followed) and follows redirects
// by the options' policy: up to maxRedirects hops; 303, and 301/302 after a POST, turn into a GET
// without body; credentials are not carried to another origin. A redirect from https to http, and
// one that would repeat a request body at another origin (307, 308), fail instead of being
// followed. Both platform clients follow redirects only through this.
HttpResult followRedirects(const HttpRequest& request, const HttpClientOptions& options,
                           const std::function<HttpResult(const HttpRequest&)>& sendOnce);

}  // namespace corvalet::platform::detail
